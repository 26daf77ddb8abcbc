#pragma once
// What the session layer reports to the service, on the manager's broadcast channel.

#include <cstdint>
#include <string>
#include <variant>

#include "core/wire/control_frames.hpp"
#include "core/wire/device_info.hpp"
#include "core/wire/envelope.hpp"
#include "core/base/uuid.hpp"

namespace vantorile::core {

inline constexpr std::size_t kSessionEventCapacity = 4096;

namespace session_event {

struct SessionEstablished {
  std::string session_id;
  DeviceInfo peer;
  Uuid peer_instance_id;  // nil when the peer sent none
};
struct MessageReceived {
  std::string session_id;
  MessageEnvelope envelope;
};
struct Disconnected {
  std::string session_id;
};
// Only the service's mark-read sends this, on the service's own channel.
struct UnreadChanged {
  std::string device_id;
  std::uint32_t count = 0;
};
struct PoolSlotAccepted {
  std::string session_id;
  std::string device_id;
  std::uint64_t stream_id = 0;
  std::uint8_t slot_index = 0;
};
struct PoolSlotReattach {
  std::string session_id;
  std::string device_id;
  std::uint64_t stream_id = 0;
  std::uint64_t sender_generation = 0;
  std::uint8_t slot_index = 0;  // the slot being replaced
};
struct SlotReconnecting {
  std::string session_id;
  std::uint8_t slot_index = 0;
  std::uint8_t attempt = 0;  // from 0
};
struct SlotReconnected {
  std::string session_id;
  std::uint8_t slot_index = 0;
};
struct SlotReconnectFailed {
  std::string session_id;
  std::uint8_t slot_index = 0;
};
struct ManifestAppliedEvent {
  std::string session_id;
  ManifestApplied applied;
};
struct Pause {
  std::string session_id;
  PausePayload payload;
};
struct Resume {
  std::string session_id;
  ResumePayload payload;
};

}  // namespace session_event

// Alternatives in declaration order; index() is the variant number.
using SessionEvent =
    std::variant<session_event::SessionEstablished, session_event::MessageReceived,
                 session_event::Disconnected, session_event::UnreadChanged,
                 session_event::PoolSlotAccepted, session_event::PoolSlotReattach,
                 session_event::SlotReconnecting, session_event::SlotReconnected,
                 session_event::SlotReconnectFailed, session_event::ManifestAppliedEvent,
                 session_event::Pause, session_event::Resume>;

}  // namespace vantorile::core
