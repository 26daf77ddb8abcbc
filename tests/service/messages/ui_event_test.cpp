/*
 * Pins down the events sent to the window: the name of each, the exact JSON text of its payload,
 * and how they are handed to an emitter. Callers build a UiEvent variant, from which ui_event_name
 * and ui_event_payload_json derive the two parts that the window sees. The table compares whole
 * strings, so a renamed key, a changed order or an added space fails. The other tests cover text
 * that is not valid UTF-8 and emitters that are absent or throw, neither of which may disturb the
 * caller.
 */
#include "service/messages/ui_event.hpp"

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantorile::service {
namespace {

struct Case {
  UiEvent event;
  std::string_view name;
  std::string json;  // exact text: the key order is part of the contract
};

// Only the two optional fields vary between cases; the rest is fixed, so the expected texts differ
// just by the nickname and avatar keys.
core::DeviceInfo device(std::optional<std::string> nickname, std::optional<std::string> avatar) {
  return {"device_a", "Alpha", core::Platform::Macos, "10.0.0.5",
          42425,      "ab:cd", std::move(nickname),   std::move(avatar)};
}

TEST(UiEvent, EveryKindHasItsNameAndPayloadWithOptionalKeysLeftOut) {
  // An unset optional leaves its key out entirely; it is not written as null or false. So
  // accepted_only has no "failed" key, and failed has no "accepted" key.
  FileResponsePayload accepted_only{"t1", "sess_1", true, std::nullopt, std::nullopt, std::nullopt};
  FileResponsePayload failed{"t1", "sess_1", std::nullopt, std::nullopt, true, "FRAME_IO_TIMEOUT"};
  // Several rows hold edge values. A payload that is itself JSON travels as a string, so its
  // quotes are escaped. An empty device_id stays as "", since only unset optionals are dropped.
  // 1ull << 40 must print as 1099511627776 and 4294967295 as an unsigned number, which a narrower
  // or signed type would spoil. The transfer-progress keys are camelCase, unlike the snake_case of
  // the other events.
  const std::vector<Case> cases = {
      {ui_event::DeviceDiscovered{device(std::nullopt, std::nullopt)}, "device-discovered",
       R"({"id":"device_a","name":"Alpha","platform":"macos","ip":"10.0.0.5","port":42425,"fingerprint":"ab:cd"})"},
      {ui_event::DeviceDiscovered{device("Al", "av.png")}, "device-discovered",
       R"({"id":"device_a","name":"Alpha","platform":"macos","ip":"10.0.0.5","port":42425,"fingerprint":"ab:cd","nickname":"Al","avatar":"av.png"})"},
      {ui_event::DeviceLost{"device_a"}, "device-lost", R"({"device_id":"device_a"})"},
      {ui_event::NewSession{"sess_1", "device_a", "Alpha", "10.0.0.5", 42425, core::Platform::Android, std::nullopt,
                            std::nullopt},
       "new-session",
       R"({"session_id":"sess_1","device_id":"device_a","device_name":"Alpha","device_ip":"10.0.0.5","device_port":42425,"device_platform":"android"})"},
      {ui_event::NewSession{"sess_1", "device_a", "Alpha", "10.0.0.5", 1, core::Platform::Ios, "n", "a"}, "new-session",
       R"({"session_id":"sess_1","device_id":"device_a","device_name":"Alpha","device_ip":"10.0.0.5","device_port":1,"device_platform":"ios","device_nickname":"n","device_avatar":"a"})"},
      {ui_event::IncomingMessage{"sess_1", "", "m1", "file", R"({"task_id":"t1"})", "2026-01-01T00:00:00+01:00"},
       "incoming-message",
       R"({"session_id":"sess_1","device_id":"","message_id":"m1","msg_type":"file","payload":"{\"task_id\":\"t1\"}","created_at":"2026-01-01T00:00:00+01:00"})"},
      {ui_event::SessionDisconnected{"sess_1"}, "session-disconnected", R"({"session_id":"sess_1"})"},
      {ui_event::TransferProgress{{"t1", 2, 8, 4096, 1ull << 40}}, "transfer-progress",
       R"({"taskId":"t1","completedChunks":2,"totalChunks":8,"bytesSent":4096,"totalBytes":1099511627776})"},
      {ui_event::FileResponse{accepted_only}, "file-response",
       R"({"task_id":"t1","session_id":"sess_1","accepted":true})"},
      {ui_event::FileResponse{failed}, "file-response",
       R"({"task_id":"t1","session_id":"sess_1","failed":true,"code":"FRAME_IO_TIMEOUT"})"},
      {ui_event::MessageUpdated{{"m1", "sess_1", "completed", R"({"task_id":"t1"})"}}, "message-updated",
       R"({"message_id":"m1","session_id":"sess_1","status":"completed","payload":"{\"task_id\":\"t1\"}"})"},
      {ui_event::SlotReconnecting{"sess_1", 7, 255}, "slot-reconnecting",
       R"({"session_id":"sess_1","slot_index":7,"attempt":255})"},
      {ui_event::SlotReconnected{"sess_1", 3}, "slot-reconnected", R"({"session_id":"sess_1","slot_index":3})"},
      {ui_event::SlotReconnectFailed{"sess_1", 3}, "slot-reconnect-failed",
       R"({"session_id":"sess_1","slot_index":3})"},
      {ui_event::TaskQueued{"t1", 4294967295u}, "task-queued", R"({"task_id":"t1","position":4294967295})"},
      {ui_event::TaskDequeued{"t1"}, "task-dequeued", R"({"task_id":"t1"})"},
      {ui_event::TransferStalled{"t1", 60}, "transfer-stalled", R"({"task_id":"t1","stalled_seconds":60})"},
      {ui_event::UnreadChanged{"device_a", 12}, "unread-changed", R"({"device_id":"device_a","count":12})"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected text, as several rows share an event name.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ui_event_name(c.event), c.name);
    EXPECT_EQ(ui_event_payload_json(c.event), c.json);
  }
}

TEST(UiEvent, PeerTextThatIsNotUtf8StillGivesAJsonObject) {
  // The length counts three letters and two bytes that cannot occur in UTF-8. nlohmann's default
  // dump throws on such bytes, so the payload function has to replace them.
  const UiEvent e = ui_event::DeviceLost{std::string("dev\xff\xfe", 5)};
  const auto text = ui_event_payload_json(e);
  // parse throws on malformed text, so reaching the next line already shows that the payload is
  // valid JSON.
  const auto parsed = nlohmann::json::parse(text);
  // Each bad byte becomes its own U+FFFD, encoded as EF BF BD: two bad bytes give two replacement
  // characters, and the letters before them are kept.
  EXPECT_EQ(parsed.at("device_id"), "dev\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UiEvent, EmitterWrappersDeliverAndContainFailures) {
  std::vector<UiEvent> seen;
  // The emitter writes to seen by reference, so seen has to outlive it and the wrapper built from
  // it.
  UiEmitter record = [&](const UiEvent& e) { seen.push_back(e); };
  // The wrapper takes the bare update, puts it into a ui_event::MessageUpdated and passes that on
  // to the emitter, so its callers need not know the variant.
  auto updated = make_emit_message_updated(record);
  updated({"m1", "sess_1", "sending", "{}"});
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ui_event::MessageUpdated>(seen[0]));
  EXPECT_EQ(std::get<ui_event::MessageUpdated>(seen[0]).update.status, "sending");

  // No emitter, or one that throws: the caller goes on.
  EXPECT_NO_THROW(emit_ui_event(UiEmitter{}, ui_event::TaskDequeued{"t"}));
  // The exception has to be caught inside emit_ui_event: code that reports progress must not fail
  // because the window cannot be reached.
  UiEmitter throwing = [](const UiEvent&) { throw std::runtime_error("window gone"); };
  EXPECT_NO_THROW(emit_ui_event(throwing, ui_event::TaskDequeued{"t"}));
}

}  // namespace
}  // namespace vantorile::service
