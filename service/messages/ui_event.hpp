#pragma once
// What the service tells the window: kinds of event, each with its window event name and
// a JSON object as payload. The event bridge raises them through a UiEmitter; the shell's emitter
// sends ui_event_name / ui_event_payload_json to every window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/wire/device_info.hpp"
#include "service/transfer/service_event.hpp"

namespace vantorile::service {

namespace ui_event {

// The discovered device as the page shows it (the keys of DeviceInfo, in its order).
struct DeviceDiscovered {
  core::DeviceInfo device;
};
struct DeviceLost {
  std::string device_id;
};
struct NewSession {
  std::string session_id;
  std::string device_id;
  std::string device_name;
  std::string device_ip;
  std::uint16_t device_port = 0;
  core::Platform device_platform = core::Platform::Windows;
  std::optional<std::string> device_nickname;
  std::optional<std::string> device_avatar;
};
struct IncomingMessage {
  std::string session_id;
  std::string device_id;
  std::string message_id;
  std::string msg_type;
  std::string payload;  // JSON text
  std::string created_at;
};
struct SessionDisconnected {
  std::string session_id;
};
struct TransferProgress {
  TransferProgressPayload progress;  // written with camel-case keys
};
struct FileResponse {
  FileResponsePayload response;
};
struct MessageUpdated {
  MessageUpdatedPayload update;
};
struct SlotReconnecting {
  std::string session_id;
  std::uint8_t slot_index = 0;
  std::uint8_t attempt = 0;
};
struct SlotReconnected {
  std::string session_id;
  std::uint8_t slot_index = 0;
};
struct SlotReconnectFailed {
  std::string session_id;
  std::uint8_t slot_index = 0;
};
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
struct UnreadChanged {
  std::string device_id;
  std::uint32_t count = 0;
};
struct IdentityReplaced {
  std::string device_id;
  std::string fingerprint;
};
struct StartFailed {
  std::string reason;
};

}  // namespace ui_event

// Alternatives in declaration order; index() is the kind's tag.
using UiEvent =
    std::variant<ui_event::DeviceDiscovered, ui_event::DeviceLost, ui_event::NewSession, ui_event::IncomingMessage,
                 ui_event::SessionDisconnected, ui_event::TransferProgress, ui_event::FileResponse,
                 ui_event::MessageUpdated, ui_event::SlotReconnecting, ui_event::SlotReconnected,
                 ui_event::SlotReconnectFailed, ui_event::TaskQueued, ui_event::TaskDequeued, ui_event::TransferStalled,
                 ui_event::UnreadChanged, ui_event::IdentityReplaced, ui_event::StartFailed>;

// The window emitter: called from any task, gives nothing, never fails towards its caller.
using UiEmitter = std::function<void(const UiEvent&)>;

// The window event name of the kind ("device-discovered" ... "unread-changed").
std::string_view ui_event_name(const UiEvent& event);
// The payload as one compact JSON object, keys in the listed order, absent optional keys left out.
std::string ui_event_payload_json(const UiEvent& event);

// The status callback handed to service operations: wraps the update as MessageUpdated.
std::function<void(const MessageUpdatedPayload&)> make_emit_message_updated(UiEmitter emit);

// Calls the emitter when there is one; an emitter that throws is contained here.
void emit_ui_event(const UiEmitter& emit, UiEvent event);

}  // namespace vantorile::service
