/*
 * Checks the repair of stale file message statuses and the diagnostic written when a device's
 * message list comes back empty. The Repair tests are driven by one table: SetUp stores its rows,
 * a test runs one repair, and the returned count and the resulting statuses are compared with the
 * column for that repair. The diagnostic tests fill their own tables, read the gathered numbers
 * directly, then check the logged record built from the same kind of query.
 */
#include "core/db/repair.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/db/database.hpp"
#include "tests/core/db/conversations_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

using testdb::exec;

// One stored message with its expected status after each repair. Only "file" rows ever change:
// "sending" becomes "interrupted" in the full repair alone, whatever the direction; an outgoing
// "pending_accept" becomes "interrupted"; an incoming "received" or "pending_accept" becomes
// "expired". A new row must fill all three result columns, since the expected counts are worked
// out from them.
struct Row {
  const char* id;
  const char* session;
  const char* type;
  const char* status;
  const char* direction;
  // Status after the full repair, after the expiry of sess_1 alone, after the expiry of all.
  const char* after_full;
  const char* after_sess_1;
  const char* after_all;
};

// clang-format off
const Row kRows[] = {
    {"send_out",    "sess_1", "file",  "sending",        "outgoing", "interrupted", "sending",     "sending"},
    {"send_in",     "sess_1", "file",  "sending",        "incoming", "interrupted", "sending",     "sending"},
    {"offer_out",   "sess_1", "file",  "pending_accept", "outgoing", "interrupted", "interrupted", "interrupted"},
    {"offer_in",    "sess_1", "file",  "received",       "incoming", "expired",     "expired",     "expired"},
    {"pending_in",  "sess_1", "file",  "pending_accept", "incoming", "expired",     "expired",     "expired"},
    {"recv_out",    "sess_1", "file",  "received",       "outgoing", "received",    "received",    "received"},
    {"accepted",    "sess_1", "file",  "accepted",       "incoming", "accepted",    "accepted",    "accepted"},
    {"transfer",    "sess_1", "file",  "transferring",   "outgoing", "transferring", "transferring", "transferring"},
    {"paused",      "sess_1", "file",  "paused_network_unstable", "outgoing", "paused_network_unstable",
                                                          "paused_network_unstable", "paused_network_unstable"},
    {"done",        "sess_1", "file",  "completed",      "incoming", "completed",   "completed",   "completed"},
    {"text_send",   "sess_1", "text",  "sending",        "outgoing", "sending",     "sending",     "sending"},
    {"image_offer", "sess_1", "image", "pending_accept", "outgoing", "pending_accept", "pending_accept", "pending_accept"},
    {"other_out",   "sess_2", "file",  "pending_accept", "outgoing", "interrupted", "pending_accept", "interrupted"},
    {"other_in",    "sess_2", "file",  "received",       "incoming", "expired",     "received",    "expired"},
    {"other_send",  "sess_2", "file",  "sending",        "outgoing", "interrupted", "sending",     "sending"},
};
// clang-format on

class Repair : public testdb::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the inserts below go into the store it prepares.
    // All rows get the same timestamp, so the differing results come from type, status, direction
    // and conversation, not from age.
    StoreTest::SetUp();
    for (const Row& r : kRows)
      insert_message(r.id, r.session, r.type, "{}", r.status, "2024-01-01T00:00:00+08:00", r.direction);
  }
  // Takes a function that picks the expected column and checks every row, so a row that should
  // have stayed as it was is caught as well.
  template <typename Column>
  void expect_statuses(Column column) {
    for (const Row& r : kRows) EXPECT_EQ(status_of(r.id), std::string(column(r))) << r.id;
  }
  // Counts the rows whose text differs between two columns, which is the number of changes a
  // repair should report. With the present table that is 8 for the full repair, 3 for sess_1 alone
  // and 5 for all conversations. The string_view conversion matters: comparing the const char*
  // values would compare addresses.
  static std::uint64_t changed_by(const char* Row::*before_after_a, const char* Row::*before_after_b) {
    std::uint64_t n = 0;
    for (const Row& r : kRows) n += std::string_view(r.*before_after_a) != std::string_view(r.*before_after_b);
    return n;
  }
};

TEST_F(Repair, FullRepairMovesStaleFileMessagesAndIsIdempotent) {
  auto n = db().repair_file_messages_at_startup();
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, changed_by(&Row::status, &Row::after_full));
  expect_statuses([](const Row& r) { return r.after_full; });
  // The first run left no row in a status it acts on, so a second one reports zero changes.
  EXPECT_EQ(*db().repair_file_messages_at_startup(), 0u);
  EXPECT_EQ(*db().expire_stale_file_messages(std::nullopt), 0u);  // nothing left after the full repair
}

TEST_F(Repair, ExpiryOfOneConversationLeavesSendingAndOtherConversations) {
  auto n = db().expire_stale_file_messages("sess_1");
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, changed_by(&Row::status, &Row::after_sess_1));
  expect_statuses([](const Row& r) { return r.after_sess_1; });
  EXPECT_EQ(*db().expire_stale_file_messages("sess_1"), 0u);
  // An unknown conversation is no error; it simply matches no rows.
  EXPECT_EQ(*db().expire_stale_file_messages("sess_unknown"), 0u);
}

TEST_F(Repair, ExpiryOfAllConversationsLeavesSending) {
  // nullopt means no conversation filter. Compared with the sess_1 run, other_out and other_in
  // change too, while the "sending" rows still stay.
  auto n = db().expire_stale_file_messages(std::nullopt);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, changed_by(&Row::status, &Row::after_all));
  expect_statuses([](const Row& r) { return r.after_all; });
}

TEST_F(Repair, AFailingStatementKeepsTheEarlierChanges) {
  // The trigger refuses only updates that set "expired", and RAISE(ABORT) undoes just the
  // statement that hit it. The changes to "interrupted" therefore have to run before the expiry
  // and must not be rolled back with it; offer_in keeps "received" because its own update was
  // refused.
  exec(raw(),
       "CREATE TRIGGER refuse BEFORE UPDATE OF status ON messages WHEN NEW.status = 'expired' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto n = db().repair_file_messages_at_startup();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(CoreErrorKind::Database));
  EXPECT_EQ(status_of("send_in"), "interrupted");
  EXPECT_EQ(status_of("offer_out"), "interrupted");
  EXPECT_EQ(status_of("offer_in"), "received");
}

TEST(RepairEmpty, NoStaleRowsGiveZero) {
  test::ScratchFolder dir;
  // A newly opened database with no messages: each repair must succeed with 0 rather than report
  // an error.
  auto db = Database::open(dir.file(testdb::kDbFile), std::nullopt);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->repair_file_messages_at_startup(), 0u);
  EXPECT_EQ(*db->expire_stale_file_messages(std::nullopt), 0u);
  EXPECT_EQ(*db->expire_stale_file_messages("sess_1"), 0u);
}

// Kept apart from Repair so that its table rows are not inserted and the totals below are exact.
class EmptyChatDiag : public testdb::StoreTest {};

TEST_F(EmptyChatDiag, CountsTheTablesAndLogsOneWarning) {
  insert_session("sess_1", "device_a");
  insert_session("sess_2", "device_a");
  // The quotes in this id test the escaping in the log record. They also decide the order there,
  // as a quote character sorts before the "a" of device_a.
  insert_session("sess_3", "device_\"b\"");
  insert_message("m1", "sess_1", "text", "{}", "completed", "2024", "incoming");
  insert_message("m2", "sess_gone", "text", "{}", "completed", "2024", "incoming");
  insert_message("m3", "sess_gone", "text", "{}", "completed", "2024", "incoming");

  const EmptyChatDiagnostic d = gather_empty_chat_diagnostic(raw(), "device_a");
  EXPECT_EQ(d.total_messages, 3);
  EXPECT_EQ(d.total_sessions, 3);
  EXPECT_EQ(d.session_exists_for_peer, 2);
  // Counts messages, not missing conversations: m2 and m3 share sess_gone and still give 2.
  EXPECT_EQ(d.orphan_messages_no_session, 2);
  // Three conversations but two devices, so device_a is listed once.
  EXPECT_EQ(d.known_peer_device_ids.size(), 2u);

  test::LogCapture logs;
  // No conversation belongs to device_z, so its own count is 0 while the totals still cover the
  // whole database.
  log_empty_chat_diagnostic(raw(), "device_z");
  const auto lines = logs.lines();
  ASSERT_EQ(logs.count("list_messages_by_device returned empty"), 1u);
  // The ids in SQLite's order (here that of the peer index), quoted and escaped.
  EXPECT_TRUE(
      logs.contains("[warning] [vantorile_core::db] list_messages_by_device returned empty — DB state dump "
                    "diag_tag=EMPTY_CHAT_DIAG queried_peer_device_id=device_z total_messages=3 total_sessions=3 "
                    "session_exists_for_peer=0 orphan_messages_no_session=2 "
                    "known_peer_device_ids=[\"device_\\\"b\\\"\", \"device_a\"]"))
      << (lines.empty() ? "" : lines.back());
}

TEST(EmptyChatDiagFailures, AFailingCountIsMinusOneAndTheRecordIsStillWritten) {
  test::ScratchFolder dir;
  // A bare file with conversations but no messages table.
  auto c = testdb::raw_open(dir.file("bare.db"));
  exec(c,
       "CREATE TABLE sessions (id TEXT PRIMARY KEY, peer_device_id TEXT NOT NULL);"
       "INSERT INTO sessions VALUES ('sess_1', 'device_a');");
  const EmptyChatDiagnostic d = gather_empty_chat_diagnostic(c, "device_a");
  // Each number is queried by itself. The two that need the messages table become -1, which keeps
  // a failed query apart from a true count of 0, and the others are still filled in.
  EXPECT_EQ(d.total_messages, -1);
  EXPECT_EQ(d.total_sessions, 1);
  EXPECT_EQ(d.session_exists_for_peer, 1);
  EXPECT_EQ(d.known_peer_device_ids, std::vector<std::string>{"device_a"});
  EXPECT_EQ(d.orphan_messages_no_session, -1);

  // One unreadable id empties the whole list.
  exec(c, "INSERT INTO sessions VALUES ('sess_2', x'01')");
  test::LogCapture logs;
  log_empty_chat_diagnostic(c, "device_a");
  EXPECT_TRUE(
      logs.contains("total_messages=-1 total_sessions=2 session_exists_for_peer=1 "
                    "orphan_messages_no_session=-1 known_peer_device_ids=[]"));
}

}  // namespace
}  // namespace vantorile::core
