/*
 * Turns a UiEvent into the two things a window receives, an event name and a JSON text, and hands
 * events to an emitter. The variant drives both: its index picks the name from a table, and
 * std::visit picks the overload that builds the payload. The table, the overloads and the
 * variant's list therefore have to change together. The emitting helpers treat a missing emitter
 * as nothing to do.
 */
#include "service/messages/ui_event.hpp"

#include <array>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

namespace vantorile::service {

namespace {

using Obj = nlohmann::ordered_json;

// Indexed by UiEvent::index(), so the order must match the variant's alternatives: index 0 is
// "device-discovered", index 14 "unread-changed". The size is tied to the variant, but swapped
// names, or a name left out at the end (an empty string), would still compile.
constexpr std::array<std::string_view, std::variant_size_v<UiEvent>> kNames = {
    "device-discovered",     "device-lost",          "new-session",     "incoming-message",  "session-disconnected",
    "transfer-progress",     "file-response",        "message-updated", "slot-reconnecting", "slot-reconnected",
    "slot-reconnect-failed", "task-queued",          "task-dequeued",   "transfer-stalled",  "unread-changed",
    "identity-replaced",     "service-start-failed",
};

template <class T>
void put_optional(Obj& o, const char* key, const std::optional<T>& v) {
  // Tests presence, not value: an optional that holds false or an empty string is still written,
  // and only an absent one leaves its key out.
  if (v) o[key] = *v;
}

// One overload per alternative, so an event kind added without one stops the build at std::visit.
// Obj keeps insertion order, which makes the order of the assignments the order of keys in the
// output.
struct PayloadWriter {
  Obj operator()(const ui_event::DeviceDiscovered& e) const {
    const auto& d = e.device;
    Obj o;
    o["id"] = d.id;
    o["name"] = d.name;
    o["platform"] = std::string(core::platform_as_str(d.platform));
    o["ip"] = d.ip;
    o["port"] = d.port;
    o["fingerprint"] = d.fingerprint;
    put_optional(o, "nickname", d.nickname);
    put_optional(o, "avatar", d.avatar);
    return o;
  }
  // A braced list holding one string-keyed pair becomes an object, here {"device_id":"..."}, not
  // an array.
  Obj operator()(const ui_event::DeviceLost& e) const { return Obj{{"device_id", e.device_id}}; }
  Obj operator()(const ui_event::NewSession& e) const {
    Obj o;
    o["session_id"] = e.session_id;
    o["device_id"] = e.device_id;
    o["device_name"] = e.device_name;
    o["device_ip"] = e.device_ip;
    o["device_port"] = e.device_port;
    o["device_platform"] = std::string(core::platform_as_str(e.device_platform));
    put_optional(o, "device_nickname", e.device_nickname);
    put_optional(o, "device_avatar", e.device_avatar);
    return o;
  }
  Obj operator()(const ui_event::IncomingMessage& e) const {
    Obj o;
    o["session_id"] = e.session_id;
    o["device_id"] = e.device_id;
    o["message_id"] = e.message_id;
    o["msg_type"] = e.msg_type;
    // The payload is already JSON text and goes in as a string, not as a nested object:
    // {"text":"hi"} comes out as "{\"text\":\"hi\"}", so a reader has to parse it a second time.
    o["payload"] = e.payload;
    o["created_at"] = e.created_at;
    return o;
  }
  Obj operator()(const ui_event::SessionDisconnected& e) const { return Obj{{"session_id", e.session_id}}; }
  Obj operator()(const ui_event::TransferProgress& e) const {
    const auto& p = e.progress;
    Obj o;
    // These keys are camel-case while the other kinds write task_id; making them uniform would
    // change what the page receives.
    o["taskId"] = p.task_id;
    o["completedChunks"] = p.completed_chunks;
    o["totalChunks"] = p.total_chunks;
    o["bytesSent"] = p.bytes_sent;
    o["totalBytes"] = p.total_bytes;
    return o;
  }
  Obj operator()(const ui_event::FileResponse& e) const {
    const auto& r = e.response;
    Obj o;
    o["task_id"] = r.task_id;
    o["session_id"] = r.session_id;
    put_optional(o, "accepted", r.accepted);
    put_optional(o, "cancelled", r.cancelled);
    put_optional(o, "failed", r.failed);
    put_optional(o, "code", r.code);
    return o;
  }
  Obj operator()(const ui_event::MessageUpdated& e) const {
    const auto& u = e.update;
    Obj o;
    o["message_id"] = u.message_id;
    o["session_id"] = u.session_id;
    o["status"] = u.status;
    o["payload"] = u.payload;
    return o;
  }
  Obj operator()(const ui_event::SlotReconnecting& e) const {
    Obj o;
    o["session_id"] = e.session_id;
    o["slot_index"] = e.slot_index;
    o["attempt"] = e.attempt;
    return o;
  }
  Obj operator()(const ui_event::SlotReconnected& e) const { return slot(e.session_id, e.slot_index); }
  Obj operator()(const ui_event::SlotReconnectFailed& e) const { return slot(e.session_id, e.slot_index); }
  Obj operator()(const ui_event::TaskQueued& e) const {
    Obj o;
    o["task_id"] = e.task_id;
    o["position"] = e.position;
    return o;
  }
  Obj operator()(const ui_event::TaskDequeued& e) const { return Obj{{"task_id", e.task_id}}; }
  Obj operator()(const ui_event::TransferStalled& e) const {
    Obj o;
    o["task_id"] = e.task_id;
    o["stalled_seconds"] = e.stalled_seconds;
    return o;
  }
  Obj operator()(const ui_event::UnreadChanged& e) const {
    Obj o;
    o["device_id"] = e.device_id;
    o["count"] = e.count;
    return o;
  }
  Obj operator()(const ui_event::IdentityReplaced& e) const {
    Obj o;
    o["device_id"] = e.device_id;
    o["fingerprint"] = e.fingerprint;
    return o;
  }
  Obj operator()(const ui_event::StartFailed& e) const {
    Obj o;
    o["reason"] = e.reason;
    return o;
  }

  static Obj slot(const std::string& session_id, std::uint8_t slot_index) {
    Obj o;
    o["session_id"] = session_id;
    // An 8-bit unsigned value is stored as a JSON number, so slot 3 is written as 3 and not as a
    // character.
    o["slot_index"] = slot_index;
    return o;
  }
};

}  // namespace

std::string_view ui_event_name(const UiEvent& event) { return kNames[event.index()]; }

std::string ui_event_payload_json(const UiEvent& event) {
  // Texts from peers may hold invalid UTF-8: replace rather than throw.
  return std::visit(PayloadWriter{}, event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The closure owns its emitter, so the callback stays usable after the caller's emitter is gone.
std::function<void(const MessageUpdatedPayload&)> make_emit_message_updated(UiEmitter emit) {
  return [emit = std::move(emit)](const MessageUpdatedPayload& update) {
    emit_ui_event(emit, ui_event::MessageUpdated{update});
  };
}

void emit_ui_event(const UiEmitter& emit, UiEvent event) {
  // Calling an empty std::function would throw bad_function_call; this check makes it a plain
  // no-op.
  if (!emit) return;
  try {
    emit(event);
  } catch (const std::exception&) {
    // A failed emit is dropped: events raised while nobody listens are lost anyway.
  }
}

}  // namespace vantorile::service
