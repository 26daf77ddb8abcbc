#pragma once
// Everything the service announces, on its one broadcast channel (room for 4096 events).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/base/uuid.hpp"
#include "core/discovery/discovery.hpp"
#include "core/session/session_event.hpp"

namespace vantorile::service {

inline constexpr std::size_t kServiceEventCapacity = 4096;

// The value of a transfer's progress watch and of the progress event.
struct TransferProgressPayload {
  std::string task_id;
  std::uint64_t completed_chunks = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const TransferProgressPayload&, const TransferProgressPayload&) = default;
};

struct FileResponsePayload {
  std::string task_id;
  std::string session_id;
  std::optional<bool> accepted;
  std::optional<bool> cancelled;
  std::optional<bool> failed;
  std::optional<std::string> code;
};

struct MessageUpdatedPayload {
  std::string message_id;
  std::string session_id;
  std::string status;
  std::string payload;  // the message payload as JSON text
};

namespace service_event {

struct Discovery {
  core::DiscoveryEvent event;
};
struct Session {
  core::SessionEvent event;
};
struct TransferProgress {
  TransferProgressPayload progress;
};
struct FileResponse {
  FileResponsePayload response;
};
struct MessageUpdated {
  MessageUpdatedPayload update;
};
// The slot events carry exactly what the session layer reported.
using SlotReconnecting = core::session_event::SlotReconnecting;
using SlotReconnected = core::session_event::SlotReconnected;
using SlotReconnectFailed = core::session_event::SlotReconnectFailed;
struct TaskQueued {
  std::string task_id;
  std::uint32_t position = 0;
};
struct TaskDequeued {
  std::string task_id;
};
struct TransferStalled {
  std::string task_id;
  std::uint64_t stalled_seconds = 0;
};
struct PeerRestartDetected {
  std::string device_id;
  std::string session_id;
  core::Uuid new_instance_id;
  std::optional<core::Uuid> previous_instance_id;
  std::uint64_t new_generation = 0;
};

// The identity key was lost at this start and a new identity made (the old files kept aside):
// stored messages no longer decrypt and paired devices must pair again.
struct IdentityReplaced {
  std::string device_id;
  std::string fingerprint;
};

// The start routine failed: the program runs, but other devices may not reach it.
struct StartFailed {
  std::string reason;
};

}  // namespace service_event

// Alternatives in declaration order; index() is the variant number.
using ServiceEvent =
    std::variant<service_event::Discovery, service_event::Session, service_event::TransferProgress,
                 service_event::FileResponse, service_event::MessageUpdated, service_event::SlotReconnecting,
                 service_event::SlotReconnected, service_event::SlotReconnectFailed, service_event::TaskQueued,
                 service_event::TaskDequeued, service_event::TransferStalled, service_event::PeerRestartDetected,
                 service_event::IdentityReplaced, service_event::StartFailed>;

}  // namespace vantorile::service
