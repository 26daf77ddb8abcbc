// The bodies built over landed service operations, called through the dispatcher against a
// real store.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "service/messages/store_accessors.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::desktop::commands {
namespace {

using testing::CommandsFixture;

class CommandBodies : public CommandsFixture {
 protected:
  // The payload is stored as JSON text. A failed ASSERT in this helper leaves only the helper, so
  // the test body goes on.
  void add_message(const std::string& id, const std::string& session_id, const std::string& type,
                   const nlohmann::json& payload, const std::string& direction, const std::string& created_at) {
    core::MessageRecord m{id, session_id, type, payload.dump(), "received", created_at, direction};
    auto r = store().insert_message(test::new_message(m));
    ASSERT_TRUE(r) << r.error().display();
  }
  // Ties the session to its peer device, which the calls that take a device id rely on.
  void add_session(const std::string& id, const std::string& peer) {
    ASSERT_TRUE(store().upsert_session(core::SessionRecord{id, peer, std::nullopt, std::nullopt, false}));
  }
  // Keeps the order of the answer. An error yields an empty list, so it fails against an expected
  // list that has entries.
  std::vector<std::string> ids(const TextAnswer& a) {
    std::vector<std::string> out;
    if (!a) return out;
    for (const auto& m : nlohmann::json::parse(*a)) out.push_back(m.at("id"));
    return out;
  }
};

// The answer is the JSON text null, not an empty string.
TEST_F(CommandBodies, LogDiagWritesOneFrontendLineAndAnswersNull) {
  test::LogCapture logs;
  auto a = call_text("log_diag", {{"tag", "new-session"}, {"payload", "x"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, "null");
  EXPECT_EQ(logs.count("[info] [frontend] [new-session] x"), 1u);
}

TEST_F(CommandBodies, UiLogWritesThePayloadAsCompactJson) {
  test::LogCapture logs;
  // The inner {1, "x"} becomes a JSON array. Keys are written sorted, so "a" comes out ahead of
  // "b" although it was given second.
  ASSERT_TRUE(call_text("ui_log", {{"tag", "t"}, {"payload", {{"b", 1}, {"a", {1, "x"}}}}}));
  ASSERT_TRUE(call_text("ui_log", {{"tag", "n"}, {"payload", nullptr}}));
  // A string payload stays JSON as well: it keeps its quotes, and the inner quote is escaped.
  ASSERT_TRUE(call_text("ui_log", {{"tag", "s"}, {"payload", "q\"uote"}}));
  EXPECT_EQ(logs.count(R"([info] [vantorile_desktop_lib::commands] [ui:t] {"a":[1,"x"],"b":1})"), 1u);
  EXPECT_EQ(logs.count("[info] [vantorile_desktop_lib::commands] [ui:n] null"), 1u);
  EXPECT_EQ(logs.count(R"([info] [vantorile_desktop_lib::commands] [ui:s] "q\"uote")"), 1u);
}

// Line breaks and control characters from the page are written as visible escapes, so one call
// stays one log line.
TEST_F(CommandBodies, PageTextCannotWriteLogLinesOfItsOwn) {
  test::LogCapture logs;
  const std::string forged = "x\n[2026-01-01 00:00:00.000] [warning] [vantorile_core::session] forged\r\t\x01\x7f";
  ASSERT_TRUE(call_text("ui_log", {{"tag", forged}, {"payload", forged}}));
  ASSERT_TRUE(call_text("log_diag", {{"tag", forged}, {"payload", forged}}));
  // A raw string: each \n, \r, \t and \x here is a backslash and letters, the form the log should
  // show.
  const std::string shown = R"(x\n[2026-01-01 00:00:00.000] [warning] [vantorile_core::session] forged\r\t\x01\x7f)";
  EXPECT_EQ(logs.count(fmt::format("[ui:{}] \"x\\n[2026", shown)), 1u);
  EXPECT_EQ(logs.count(fmt::format("[frontend] [{}] {}", shown, shown)), 1u);
  // A real line break in front of the date would mean that the text had begun a line.
  EXPECT_EQ(logs.count("\n[2026-01-01"), 0u);
}

// The second call still answers null but asks for no further exit.
TEST_F(CommandBodies, ConfirmQuitAsksForTheExitOnce) {
  EXPECT_EQ(call_text("confirm_quit").value_or("<error>"), "null");
  EXPECT_EQ(call_text("confirm_quit").value_or("<error>"), "null");
  EXPECT_EQ(app_->exit_requests, 1);
  EXPECT_TRUE(state().quit_confirmed->load());
}

// Claims are counted, and the wake request holds until the last is released: 1, 2, then 1, 0. A
// release with none left stays at 0 rather than wrapping round.
TEST_F(CommandBodies, KeepAwakeCountsClaimsThroughTheKeeper) {
  EXPECT_EQ(call_text("power_keep_awake", {{"reason", "copying"}}).value_or("?"), "1");
  EXPECT_EQ(call_text("power_keep_awake", {{"reason", ""}}).value_or("?"), "2");
  EXPECT_EQ(call_text("power_status").value_or("?"), R"({"active_count":2,"is_held":true})");
  EXPECT_EQ(call_text("power_release").value_or("?"), "1");
  EXPECT_EQ(call_text("power_release").value_or("?"), "0");
  EXPECT_EQ(call_text("power_release").value_or("?"), "0");
  EXPECT_EQ(call_text("power_status").value_or("?"), R"({"active_count":0,"is_held":false})");
  // The empty reason was replaced before it reached the keeper, which records what it is given.
  EXPECT_EQ(keeper_->reasons, (std::vector<std::string>{"copying", "Vantorile transfer in progress"}));
}

TEST_F(CommandBodies, MessagePagesAreOldestFirstAndUnreadFollowsMarkRead) {
  add_session("sess_1", "device_a");
  // i fills the last digit of the seconds, so the loop must stay below 10 for the timestamps to
  // remain valid.
  for (int i = 1; i <= 5; ++i) {
    add_message(fmt::format("m{}", i), "sess_1", "text", {{"text", fmt::format("hello {}", i)}}, "incoming",
                fmt::format("2026-01-01T10:00:0{}+01:00", i));
  }
  // Limit and offset count from the newest message, but the page itself reads oldest first. With
  // five messages, offset 3 skips m5, m4 and m3 and leaves m1 and m2.
  EXPECT_EQ(ids(call_text("list_messages", {{"sessionId", "sess_1"}, {"limit", 3}, {"offset", 0}})),
            (std::vector<std::string>{"m3", "m4", "m5"}));
  EXPECT_EQ(ids(call_text("list_messages", {{"sessionId", "sess_1"}, {"limit", 3}, {"offset", 3}})),
            (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(call_text("list_messages", {{"sessionId", "sess_1"}, {"limit", 0}, {"offset", 0}}).value_or("?"), "[]");

  {
    test::LogCapture logs;
    EXPECT_EQ(ids(call_text("list_messages_by_device", {{"deviceId", "device_a"}, {"limit", 2}, {"offset", 0}})),
              (std::vector<std::string>{"m4", "m5"}));
    // db_ms varies from run to run, so the line is matched by its start and its end. The 36 bytes
    // are two payloads such as {"text":"hello 4"}, 18 bytes each.
    bool found = false;
    for (const auto& l : logs.lines()) {
      found |= l.starts_with(
                   "[info] [vantorile_desktop_lib::commands] list_messages_by_device[device_a]: count=2, db_ms=") &&
               l.ends_with(", payload_bytes=36");
    }
    EXPECT_TRUE(found);
  }
  // Search ignores case and, unlike the pages above, answers newest first.
  EXPECT_EQ(ids(call_text("search_messages", {{"query", "HELLO"}, {"limit", 2}})),
            (std::vector<std::string>{"m5", "m4"}));

  EXPECT_EQ(call_text("list_unread").value_or("?"), R"([{"device_id":"device_a","count":5}])");
  // Subscribed ahead of mark_read, so that its event is there to be received.
  auto events = service().subscribe_events();
  EXPECT_EQ(call_text("mark_read", {{"peerDeviceId", "device_a"}}).value_or("?"), "null");
  EXPECT_EQ(call_text("list_unread").value_or("?"), "[]");
  // This does not wait: the event has to be published by the time mark_read has answered.
  auto e = events.try_receive();
  ASSERT_TRUE(e);
  const auto* session = std::get_if<service::service_event::Session>(&*e);
  ASSERT_NE(session, nullptr);
  const auto* unread = std::get_if<core::session_event::UnreadChanged>(&session->event);
  ASSERT_NE(unread, nullptr);
  EXPECT_EQ(unread->device_id, "device_a");
  EXPECT_EQ(unread->count, 0u);
}

TEST_F(CommandBodies, RetrySourceCheckAnswersTheRecordOrTheTaskError) {
  add_session("sess_1", "device_b");
  const auto source = service().config().data_dir / "source.txt";
  std::ofstream(source) << "x";
  // file_size matches the one byte written above, and source_path is the file whose presence is
  // checked.
  add_message("m_file", "sess_1", "file",
              {{"task_id", "task_1"}, {"file_name", "source.txt"}, {"source_path", source.string()}, {"file_size", 1}},
              "outgoing", "2026-01-01T10:00:00+01:00");
  add_message("m_text", "sess_1", "text", {{"text", "hi"}}, "outgoing", "2026-01-01T10:00:01+01:00");

  auto a = call_text("check_retry_source", {{"messageId", "m_file"}});
  ASSERT_TRUE(a) << a.error();
  // Dumped through JSON so that characters of the path needing an escape are written as in the
  // answer.
  nlohmann::json expected_path = source.string();
  // Compared as text, so the order of the keys counts too; it is not alphabetical.
  EXPECT_EQ(*a, R"({"source_path":)" + expected_path.dump() + R"(,"file_name":"source.txt","exists":true})");

  // A source that has gone is still an answer, with exists false, not an error.
  std::filesystem::remove(source);
  a = call_text("check_retry_source", {{"messageId", "m_file"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->ends_with(R"("exists":false})"));

  // A text message has no file task behind it; the error names the message id that was asked for.
  a = call_text("check_retry_source", {{"messageId", "m_text"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Task not found: m_text");
}

TEST_F(CommandBodies, SettingsAndOwnRecordReads) {
  // A setting never stored reads as an empty string, not as null or an error.
  EXPECT_EQ(call_text("get_setting_value", {{"key", "theme"}}).value_or("?"), R"("")");
  ASSERT_TRUE(store().set_setting("theme", "dark"));
  EXPECT_EQ(call_text("get_setting_value", {{"key", "theme"}}).value_or("?"), R"("dark")");

  nlohmann::json dir = service().get_receive_dir();
  EXPECT_EQ(call_text("get_receive_dir").value_or("?"), dir.dump());

  auto own = call_value("get_device_info");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->at("id"), service().device_identity().device_id);
  EXPECT_EQ(own->at("ip"), "");
  // An unset remark is left out of the record instead of being sent as null.
  EXPECT_FALSE(own->contains("remark"));
  EXPECT_EQ(own->at("is_pinned"), false);

  // With nothing stored, the repair counts 0 and an unknown message id is simply not a favourite.
  EXPECT_EQ(call_text("fix_stale_transfers").value_or("?"), "0");
  EXPECT_EQ(call_text("is_favorited", {{"messageId", "nope"}}).value_or("?"), "false");
}

}  // namespace
}  // namespace vantorile::desktop::commands
