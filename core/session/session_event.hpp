#pragma once
// What the session layer reports to the service, on the manager's broadcast channel.

#include <cstdint>
#include <string>
#include <variant>

#include "core/base/uuid.hpp"
#include "core/wire/control_frames.hpp"
#include "core/wire/device_info.hpp"
#include "core/wire/envelope.hpp"

namespace vantorile::core {

inline constexpr std::size_t kSessionEventCapacity = 4096;

namespace session_event {

struct SessionEstablished {
  std::string session_id;
  DeviceInfo peer;
  Uuid peer_instance_id;    // nil when the peer sent none
  bool via_intake = false;  // a copy went to the lossless intake (see deliver_session_event)
};
struct MessageReceived {
  std::string session_id;
  MessageEnvelope envelope;
  bool via_intake = false;  // a copy went to the lossless intake (see deliver_session_event)
};
struct Disconnected {
  std::string session_id;
  bool via_intake = false;  // a copy went to the lossless intake (see deliver_session_event)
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
  bool via_intake = false;  // a copy went to the lossless intake (see deliver_session_event)
};
struct PoolSlotReattach {
  std::string session_id;
  std::string device_id;
  std::uint64_t stream_id = 0;
  std::uint64_t sender_generation = 0;
  std::uint8_t slot_index = 0;  // the slot being replaced
  bool via_intake = false;      // a copy went to the lossless intake (see deliver_session_event)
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
  bool via_intake = false;  // a copy went to the lossless intake (see deliver_session_event)
};
struct Pause {
  std::string session_id;
  PausePayload payload;
  bool via_intake = false;  // a copy went to the lossless intake (see deliver_session_event)
};
struct Resume {
  std::string session_id;
  ResumePayload payload;
  bool via_intake = false;  // a copy went to the lossless intake (see deliver_session_event)
};

}  // namespace session_event

// Alternatives in declaration order; index() is the variant number.
using SessionEvent =
    std::variant<session_event::SessionEstablished, session_event::MessageReceived, session_event::Disconnected,
                 session_event::UnreadChanged, session_event::PoolSlotAccepted, session_event::PoolSlotReattach,
                 session_event::SlotReconnecting, session_event::SlotReconnected, session_event::SlotReconnectFailed,
                 session_event::ManifestAppliedEvent, session_event::Pause, session_event::Resume>;

// The event's copy on the broadcast channel is marked when the event also went to the intake.
inline void mark_via_intake(SessionEvent& e) {
  std::visit(
      [](auto& v) {
        if constexpr (requires { v.via_intake; }) v.via_intake = true;
      },
      e);
}
inline bool went_via_intake(const SessionEvent& e) {
  return std::visit(
      [](const auto& v) {
        if constexpr (requires { v.via_intake; }) return v.via_intake;
        return false;
      },
      e);
}

// What must reach the service's consumer even when it falls behind: messages and control
// frames of a peer, pool-slot arrivals, and the session start and end that frame them.
inline bool is_lossless_session_event(const SessionEvent& e) {
  return std::holds_alternative<session_event::SessionEstablished>(e) ||
         std::holds_alternative<session_event::MessageReceived>(e) ||
         std::holds_alternative<session_event::Disconnected>(e) ||
         std::holds_alternative<session_event::PoolSlotAccepted>(e) ||
         std::holds_alternative<session_event::PoolSlotReattach>(e) ||
         std::holds_alternative<session_event::ManifestAppliedEvent>(e) ||
         std::holds_alternative<session_event::Pause>(e) || std::holds_alternative<session_event::Resume>(e);
}

}  // namespace vantorile::core
