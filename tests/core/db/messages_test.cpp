/*
 * Runs the message store against a SQLite file: inserting, paging by conversation and by peer,
 * look-ups by id and by task, search, updates, and the one-time filling of the task column on
 * open. Messages go in through insert_message, which encrypts the payload when a key is set and
 * moves the file lists of a folder offer into the manifest tables; the reads decrypt the payload
 * again. With raw() the tests look past the store, to see the stored form, to count rows or to
 * plant rows that the store would not write.
 */
#include "core/db/messages.hpp"

#include <algorithm>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/db/message_tasks.hpp"
#include "core/db/payload_crypto.hpp"
#include "tests/core/db/messages_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::core {
namespace {

using testdb::MessageStoreTest;

std::vector<std::string> ids_of(const std::vector<MessageRecord>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

// created_at texts that sort in the order of their number.
std::string at(int i) { return fmt::format("2024-05-01T10:00:{:02}.000+08:00", i); }

class Messages : public MessageStoreTest {};

TEST_F(Messages, RoundTripWithAndWithoutKey) {
  // Both rounds use the same file, so the round with a key also lists the plain row of the first
  // one. Payloads without the ENC:v1: prefix must therefore stay readable under a key, and back()
  // is the new row since at(2) is later.
  for (bool with_key : {false, true}) {
    SCOPED_TRACE(with_key);
    open(with_key ? std::optional(testdb::test_key(3)) : std::nullopt);
    const std::string id = with_key ? "m-key" : "m-plain";
    const auto m = message(id, "s1", at(with_key ? 2 : 1), R"({"text":"héllo 你好"})", "text", "completed", "incoming");
    insert(m);

    const auto stored = stored_payload(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->starts_with("ENC:v1:"), with_key) << *stored;

    auto page = db().list_messages("s1", 10, 0);
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_FALSE(page->empty());
    EXPECT_EQ(page->back(), m);
    const std::vector<std::string> one{id};
    auto by_id = db().get_messages_by_ids(one);
    ASSERT_TRUE(by_id);
    ASSERT_EQ(by_id->size(), 1u);
    EXPECT_EQ((*by_id)[0], m);
  }
}

// The offset skips from the newest end, then the page is turned to oldest first. With ten
// messages, limit 3 and offset 8 skip m9 to m2 and leave m0 and m1.
TEST_F(Messages, PagesAreTheNewestAfterTheOffsetOldestFirst) {
  for (int i = 0; i < 10; ++i) insert(message(fmt::format("m{}", i), "s1", at(i)));
  // Newest of all, but in another conversation, so it must not shift the pages of s1.
  insert(message("other", "s2", at(20)));

  struct Case {
    std::uint32_t limit;
    std::uint32_t offset;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {3, 0, {"m7", "m8", "m9"}},
      {3, 3, {"m4", "m5", "m6"}},
      {3, 8, {"m0", "m1"}},
      {3, 10, {}},
      {3, 1000, {}},
      {0, 0, {}},
      {100, 0, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}},
  };
  for (const auto& c : cases) {
    auto page = db().list_messages("s1", c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(ids_of(*page), c.ids) << c.limit << "/" << c.offset;
  }
  auto unknown = db().list_messages("nope", 10, 0);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_F(Messages, DevicePagesMergeThePeersConversations) {
  add_session("a1", "peer-a");
  add_session("a2", "peer-a");
  add_session("b1", "peer-b");
  insert(message("x0", "a1", at(0)));
  insert(message("x1", "a2", at(1)));
  insert(message("x2", "b1", at(2)));
  insert(message("x3", "a1", at(3)));
  insert(message("x4", "a2", at(4)));
  // Belongs to no session row and so has no peer: the device pages pass over it, and the
  // diagnostic counts it as the one orphan.
  insert(message("orphan", "no-session", at(5)));

  test::LogCapture logs;
  auto all = db().list_messages_by_device("peer-a", 10, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"x0", "x1", "x3", "x4"}));
  auto newest_two = db().list_messages_by_device("peer-a", 2, 0);
  ASSERT_TRUE(newest_two);
  EXPECT_EQ(ids_of(*newest_two), (std::vector<std::string>{"x3", "x4"}));
  auto older = db().list_messages_by_device("peer-a", 2, 2);
  ASSERT_TRUE(older);
  EXPECT_EQ(ids_of(*older), (std::vector<std::string>{"x0", "x1"}));
  EXPECT_FALSE(logs.contains("EMPTY_CHAT_DIAG"));

  // An offset of 4 runs past the four messages of peer-a, so the page is empty although two
  // sessions exist; peer-z has none. Both log the same totals, 6 messages and 3 sessions, and name
  // peer-a once for its two sessions.
  for (const auto& [peer, offset, exists] : {std::tuple{"peer-a", 4u, 2}, std::tuple{"peer-z", 0u, 0}}) {
    test::LogCapture empty_logs;
    auto page = db().list_messages_by_device(peer, 10, offset);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->empty());
    const auto lines = empty_logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("[warning] [vantorile_core::db] list_messages_by_device returned empty — DB state "
                                    "dump diag_tag=EMPTY_CHAT_DIAG queried_peer_device_id={} total_messages=6 "
                                    "total_sessions=3 session_exists_for_peer={} orphan_messages_no_session=1 "
                                    "known_peer_device_ids=[\"peer-a\", \"peer-b\"]",
                                    peer, exists));
  }
}

// Refuses every use of count(), so the diagnostic's counts fail while the listing runs.
int deny_count(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  (void)arg1;
  // For SQLITE_FUNCTION the name of the function is in the second text argument, which may be null
  // for other actions. SQLITE_DENY makes preparing the statement fail.
  return action == SQLITE_FUNCTION && arg2 && std::string_view(arg2) == "count" ? SQLITE_DENY : SQLITE_OK;
}

// The diagnostic is an extra for an empty page: when its own queries fail, the listing must still
// succeed, and the log line is still written with -1 for each count it could not get.
TEST_F(Messages, EmptyPageDiagnosticSwallowsItsOwnFailures) {
  add_session("s", "peer-a");
  testdb::exec(raw(), "INSERT INTO sessions (id, peer_device_id) VALUES ('weird', x'00')");
  {
    // Holding eight connections at once gives each its authorizer; taken and handed back one by
    // one, the same one could come again. They return to the pool when the vector goes out of
    // scope, before the listing needs one.
    std::vector<PooledConnection> all;
    for (int i = 0; i < 8; ++i) {
      auto c = db().get_conn();
      ASSERT_TRUE(c);
      sqlite3_set_authorizer((*c)->raw(), deny_count, nullptr);
      all.push_back(std::move(*c));
    }
  }
  test::LogCapture logs;
  auto page = db().list_messages_by_device("peer-a", 10, 0);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_TRUE(page->empty());
  // Every count is -1; the peer list is empty because one of its rows is not text.
  EXPECT_TRUE(
      logs.contains("queried_peer_device_id=peer-a total_messages=-1 total_sessions=-1 "
                    "session_exists_for_peer=-1 orphan_messages_no_session=-1 known_peer_device_ids=[]"))
      << (logs.lines().empty() ? "" : logs.lines()[0]);
}

TEST_F(Messages, InsertingAnExistingIdFailsAndChangesNothing) {
  insert(message("dup", "s1", at(1), R"({"text":"first"})"));
  const std::string folder =
      R"({"is_folder":true,"task_id":"t-dup","files":[{"task_id":"c1","relative_path":"a"}],"empty_dirs":[]})";
  // Calls the store directly because insert() would fail the test on the expected error. The
  // refused message is a folder offer, so its manifest and index rows must be missing too.
  auto again = db().insert_message(test::new_message(message("dup", "s1", at(2), folder, "file")));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(CoreErrorKind::Database));
  EXPECT_EQ(*stored_payload("dup"), R"({"text":"first"})");
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM folder_manifests"), 0);
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM folder_child_index"), 0);
}

TEST_F(Messages, FolderOffersAreStoredSlimWithTheirManifest) {
  open(testdb::test_key(9));
  const std::string offer =
      R"({"is_folder":true,"task_id":"t-f","folder_name":"pics","file_size":30,)"
      R"("files":[{"task_id":"c1","relative_path":"a.jpg","size":10,"mtime_ms":1},{"relative_path":"no-id"},)"
      R"({"task_id":7,"relative_path":"n"},{"task_id":"c2","relative_path":"b/c.jpg","size":20,"mtime_ms":2}],)"
      R"("empty_dirs":["e"]})";
  insert(message("f1", "s1", at(1), offer, "file", "pending_accept"));

  auto back = db().get_messages_by_ids(std::vector<std::string>{"f1"});
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // file_count takes in all four entries, while the index gets two rows: the entry without a
  // task_id and the one with the number 7 have no text id.
  EXPECT_EQ((*back)[0].payload,
            R"({"file_count":4,"file_size":30,"folder_name":"pics","is_folder":true,"task_id":"t-f"})");
  EXPECT_TRUE(stored_payload("f1")->starts_with("ENC:v1:"));

  auto manifest = db().get_folder_manifest("t-f");
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((**manifest)["empty_dirs"], nlohmann::json::array({"e"}));
  EXPECT_EQ((**manifest)["files"].size(), 4u);
  EXPECT_EQ(*db().get_folder_manifest_session_id("t-f"), std::optional<std::string>("s1"));
  EXPECT_EQ(*db().get_folder_parent_task_id("c1"), std::optional<std::string>("t-f"));
  EXPECT_EQ(*db().get_folder_parent_task_id("c2"), std::optional<std::string>("t-f"));
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM folder_child_index"), 2);
}

TEST_F(Messages, AnOfferWithoutFileListsKeepsAManifestThatArrivedFirst) {
  const std::string manifest = R"({"empty_dirs":[],"files":[{"task_id":"c1","relative_path":"a"}]})";
  ASSERT_TRUE(db().store_folder_manifest("t-early", "s1", manifest));
  // The offer has neither files nor empty_dirs, so it says nothing about the content and must not
  // overwrite the stored list with an empty one.
  insert(message("offer", "s1", at(1), R"({"is_folder":true,"task_id":"t-early","file_count":1})", "file",
                 "pending_accept", "incoming"));
  auto kept = db().get_folder_manifest("t-early");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, nlohmann::json::parse(manifest));
  EXPECT_EQ(*db().get_folder_parent_task_id("c1"), std::optional<std::string>("t-early"));

  // Without a stored manifest the offer still gets one (two empty lists).
  insert(message("offer2", "s1", at(2), R"({"is_folder":true,"task_id":"t-none"})", "file"));
  auto fresh = db().get_folder_manifest("t-none");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(**fresh, nlohmann::json::parse(R"({"empty_dirs":[],"files":[]})"));

  // An offer that carries its lists, even empty ones, replaces the stored manifest.
  insert(message("offer3", "s1", at(3), R"({"is_folder":true,"task_id":"t-early","files":[]})", "file"));
  auto replaced = db().get_folder_manifest("t-early");
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_TRUE((**replaced)["files"].empty());
}

TEST_F(Messages, AFailureInsideTheInsertLeavesNothing) {
  open(testdb::test_key(4));
  testing::fail_next_encryptions(1, /*after=*/1);  // the payload encrypts, the manifest does not
  auto r = db().insert_message(test::new_message(message(
      "f", "s1", at(1), R"({"is_folder":true,"task_id":"t","files":[{"task_id":"c","relative_path":"a"}]})", "file")));
  // Takes back the injected failure, so that it cannot reach a later test if it was not used up.
  testing::fail_next_encryptions(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM folder_manifests"), 0);
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM folder_child_index"), 0);
}

TEST_F(Messages, ByIdsKeepsTheOrderOfTheIdsAndEachOnce) {
  insert(message("a", "s1", at(1)));
  insert(message("b", "s2", at(2)));
  // The second b and the unknown id leave no gap; each message stands where its id first appears.
  auto r = db().get_messages_by_ids(std::vector<std::string>{"b", "a", "b", "missing"});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"b", "a"}));
}

TEST_F(Messages, ByIdsWithAnEmptyListTakesNoConnection) {
  DatabaseOptions o;
  // A short wait, because the last check below has to run into the timeout.
  o.pool.checkout_timeout = std::chrono::milliseconds(200);
  open(std::nullopt, o);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 8; ++i) {
    auto c = db().get_conn();
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  auto r = db().get_messages_by_ids({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // The counter-check: with eight connections held, a single id is enough to need one more, and
  // the call fails.
  EXPECT_FALSE(db().get_messages_by_ids(std::vector<std::string>{"x"}));
}

TEST_F(Messages, ByIdsTakesListsLongerThanOneStatementAccepts) {
  auto conn = db().get_conn();
  ASSERT_TRUE(conn);
  // One transaction and one prepared statement carry the 3000 rows. The number of each row goes
  // into both its id and its payload, which the last check relies on.
  ASSERT_TRUE((*conn)->transaction([](SqlConnection& tx) -> VoidResult {
    auto ins = tx.prepare(
        "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
        "VALUES (?1, 's', 'text', ?2, 'completed', ?3, 'outgoing')");
    if (!ins) return fail(ins.error());
    for (int i = 0; i < 3000; ++i) {
      // A statement that has run must be reset before new values can be bound.
      ins->reset();
      if (auto r = ins->bind_all(fmt::format("id{}", i), fmt::format(R"({{"n":{}}})", i), at(i % 60)).execute(); !r) {
        return fail(r.error());
      }
    }
    return {};
  }));
  conn = fail(CoreError::cancelled());  // give the connection back

  // 2000 existing ids in a shuffled order, each given twice, with unknown ids between them.
  std::vector<std::string> wanted;
  for (int i = 0; i < 2000; ++i) wanted.push_back(fmt::format("id{}", i + 500));
  std::shuffle(wanted.begin(), wanted.end(), std::mt19937(42));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    ids.push_back(wanted[i]);
    if (i % 7 == 0) ids.push_back(fmt::format("unknown{}", i));
  }
  // Repeats every second id at the end. The list then has 2000 ids, 286 unknown ones (i = 0, 7, up
  // to 1995) and 1000 repeats, 3286 in all, while the answer must be the 2000 in their first
  // order.
  for (std::size_t i = 0; i < wanted.size(); i += 2) ids.push_back(wanted[i]);

  auto r = db().get_messages_by_ids(ids);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(ids_of(*r), wanted);
  // substr(2) drops the letters id, so id742 must come with {"n":742}: rows keep their own payload
  // when the answer is put in order.
  for (const auto& m : *r) EXPECT_EQ(m.payload, fmt::format(R"({{"n":{}}})", m.id.substr(2)));
}

// The query is looked for in the whole payload text without regard to case, so JSON keys match
// too: text finds the three messages that have that key. An empty query matches every row.
TEST_F(Messages, SearchScansNewestFirstAndStopsAtTheLimit) {
  insert(message("old", "s1", at(1), R"({"text":"Ünïcode ÉTÉ"})"));
  insert(message("greek", "s1", at(2), R"({"text":"ΟΔΟΣ και λόγος"})"));
  insert(message("file", "s2", at(3), R"({"file_name":"Report.PDF","task_id":"task_ABC"})", "file"));
  insert(message("new", "s1", at(4), R"({"text":"plain ascii"})"));

  struct Case {
    std::string query;
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // Case is folded beyond ASCII. οδος ends in a final sigma, which lower-casing ΟΔΟΣ letter by
  // letter would not give, yet the two must match; ΛΌΓΟΣ finds λόγος in the same way.
  const Case cases[] = {
      {"", 2, {"new", "file"}},
      {"", 100, {"new", "file", "greek", "old"}},
      {"text", 0, {}},  // a limit of 0 asks for none
      {"TEXT", 1, {"new"}},
      {"text", 10, {"new", "greek", "old"}},
      {"file_name", 10, {"file"}},
      {"report.pdf", 10, {"file"}},
      {"TASK_abc", 1, {"file"}},
      {"été", 10, {"old"}},
      {"ÜNÏ", 10, {"old"}},
      {"οδος", 10, {"greek"}},
      {"ΛΌΓΟΣ", 10, {"greek"}},
      {"nothing like this", 10, {}},
  };
  for (const auto& c : cases) {
    auto r = db().search_messages(c.query, c.limit);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(ids_of(*r), c.ids) << c.query << " / " << c.limit;
  }
  // The payload comes back in its stored spelling, not in a folded form used for comparing.
  auto found = db().search_messages("report", 1);
  ASSERT_TRUE(found && found->size() == 1);
  EXPECT_EQ((*found)[0].payload, R"({"file_name":"Report.PDF","task_id":"task_ABC"})");
}

TEST_F(Messages, UndecryptablePayloadsReadAsTheCorruptedMarker) {
  open(testdb::test_key(1));
  insert(message("c", "s1", at(1), R"({"text":"secret"})"));
  // A row written under the first key cannot be decrypted with the second. The read succeeds with
  // the marker in place of the payload, and search sees the marker too, so secret finds nothing.
  open(testdb::test_key(2));
  auto page = db().list_messages("s1", 10, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].payload, kCorruptedMarker);
  auto search = db().search_messages("__corrupted__", 10);
  ASSERT_TRUE(search);
  EXPECT_EQ(ids_of(*search), std::vector<std::string>{"c"});
  EXPECT_TRUE(db().search_messages("secret", 10)->empty());
}

TEST_F(Messages, RowMappingIsStrictButForDirection) {
  insert(message("ok", "s1", at(1)));
  // A direction that is no text falls back to outgoing, and the row is listed as usual.
  testdb::exec(raw(),
               "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
               "VALUES ('blob-dir', 's1', 'text', '{}', 'completed', '" +
                   at(2) + "', x'00')");
  auto page = db().list_messages("s1", 10, 0);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[1].direction, "outgoing");

  // Here the payload is a blob, and one such row fails each read that touches it, for the good
  // messages beside it as well.
  testdb::exec(raw(),
               "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) "
               "VALUES ('bad', 's1', 'text', x'7b7d', 'completed', '" +
                   at(3) + "')");
  struct Read {
    const char* what;
    std::function<bool()> ok;
  };
  const Read reads[] = {
      {"list", [&] { return db().list_messages("s1", 10, 0).has_value(); }},
      {"ids",
       [&] {
         return db().get_messages_by_ids(std::vector<std::string>{"ok", "bad"}).has_value();
       }},
      {"search", [&] { return db().search_messages("", 10).has_value(); }},
  };
  for (const auto& r : reads) EXPECT_FALSE(r.ok()) << r.what;
}

TEST_F(Messages, IncomingFileByTaskIdLooksAtTheNewestHundredOnly) {
  // The oldest of 101 incoming files in s1. The hundred that follow are dated a day later and push
  // it out of the searched range, so task_old is not found.
  insert(message("target", "s1", at(0), R"({"task_id":"task_old"})", "file", "received", "incoming"));
  for (int i = 0; i < 100; ++i) {
    // n50 holds a payload that is no JSON; a look-up for one of the others must step over it
    // without failing.
    insert(message(fmt::format("n{}", i), "s1", fmt::format("2024-05-02T00:00:{:02}.{:03}+08:00", i % 60, i),
                   i == 50 ? "not json" : fmt::format(R"({{"task_id":"task_{}"}})", i), "file", "received",
                   "incoming"));
  }
  insert(message("out", "s1", at(59), R"({"task_id":"task_out"})", "file", "sending", "outgoing"));
  insert(message("text", "s1", at(58), R"({"task_id":"task_text"})", "text", "received", "incoming"));
  insert(message("elsewhere", "s2", at(57), R"({"task_id":"task_7"})", "file", "received", "incoming"));

  struct Case {
    const char* task;
    std::optional<std::string> id;
  };
  // The task id must match whole and in exact case, so task_ and TASK_7 find nothing.
  const Case cases[] = {
      {"task_7", "n7"},           {"task_99", "n99"},          {"TASK_7", std::nullopt}, {"task_old", std::nullopt},
      {"task_out", std::nullopt}, {"task_text", std::nullopt}, {"task_", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = db().find_incoming_file_by_task_id("s1", c.task);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r ? std::optional((*r)->id) : std::nullopt, c.id) << c.task;
  }
}

TEST_F(Messages, ActiveMessagesOfAPeer) {
  add_session("a1", "peer-a");
  add_session("a2", "peer-a");
  add_session("b1", "peer-b");
  // Active means sending, accepted or pending_accept; completed and paused_local are not. Types
  // and directions alternate below to show that neither matters: m1 is an incoming text, m0 and m2
  // are outgoing files.
  const std::pair<const char*, const char*> rows[] = {
      {"a1", "sending"},   {"a1", "accepted"},     {"a2", "pending_accept"},
      {"a2", "completed"}, {"a1", "paused_local"}, {"b1", "sending"},
  };
  int i = 0;
  for (const auto& [session, status] : rows) {
    insert(message(fmt::format("m{}", i), session, at(i), "{}", i % 2 ? "text" : "file", status,
                   i % 2 ? "incoming" : "outgoing"));
    ++i;
  }
  auto r = db().list_active_message_ids_for_peer("peer-a");
  ASSERT_TRUE(r);
  auto got = *r;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"m0", "a1"}, {"m1", "a1"}, {"m2", "a2"}}));
  EXPECT_TRUE(db().list_active_message_ids_for_peer("nobody")->empty());
}

TEST_F(Messages, UpdatesWriteOneRowAndEncryptThePayload) {
  open(testdb::test_key(5));
  insert(message("u", "s1", at(1), R"({"text":"a"})", "file", "sending"));
  insert(message("v", "s1", at(2), R"({"text":"b"})", "file", "sending"));

  ASSERT_TRUE(db().update_message_status("u", MessageStatus::Completed));
  ASSERT_TRUE(db().update_message_payload("u", R"({"text":"a2"})"));
  ASSERT_TRUE(db().update_message_payload_and_status("v", R"({"text":"b2"})", MessageStatus::Failed));
  for (const char* id : {"u", "v"}) EXPECT_TRUE(stored_payload(id)->starts_with("ENC:v1:")) << id;

  auto r = db().get_messages_by_ids(std::vector<std::string>{"u", "v"});
  ASSERT_TRUE(r && r->size() == 2);
  EXPECT_EQ((*r)[0].payload, R"({"text":"a2"})");
  EXPECT_EQ((*r)[0].status, "completed");
  EXPECT_EQ((*r)[1].payload, R"({"text":"b2"})");
  EXPECT_EQ((*r)[1].status, "failed");

  // An update of an unknown id is no error and must not create a row.
  EXPECT_TRUE(db().update_message_status("ghost", MessageStatus::Completed));
  EXPECT_TRUE(db().update_message_payload("ghost", "{}"));
  EXPECT_TRUE(db().update_message_payload_and_status("ghost", "{}", MessageStatus::Completed));
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(Messages, ByTaskIdFindsThePayloadsTaskOnlyOldestFirst) {
  open(testdb::test_key(3));  // encrypted payloads: the look-up reads the column, not the payload
  insert(
      message("offer", "s1", at(2), R"({"file_name":"a.txt","task_id":"Task-A"})", "file", "paused_local", "incoming"));
  insert(message("echo", "s2", at(1), R"({"file_name":"a.txt","task_id":"task-a"})", "file", "completed"));
  insert(message("mention", "s1", at(3), R"({"text":"see task-b"})"));
  insert(message("nested", "s1", at(4), R"({"files":[{"task_id":"task-c"}]})", "file"));
  insert(message("number", "s1", at(5), R"({"task_id":7})", "file"));
  insert(message("other", "s2", at(6), R"({"task_id":"task-b"})", "file"));

  struct Case {
    const char* task;
    std::vector<std::string> ids;
  };
  // Matching ignores case but needs the whole id, and what counts is a text task_id at the top of
  // the payload: the words see task-b, the id nested under files and the number 7 find nothing.
  // echo comes before offer by its time, though it was inserted later and lies in another
  // conversation.
  const Case cases[] = {
      {"task-a", {"echo", "offer"}},
      {"TASK-A", {"echo", "offer"}},
      {"task-b", {"other"}},
      {"task-c", {}},
      {"7", {}},
      {"task", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto found = find_messages_by_task_id(db(), c.task);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(ids_of(*found), c.ids) << c.task;
    auto known = has_message_for_task(db(), c.task);
    ASSERT_TRUE(known) << known.error().display();
    EXPECT_EQ(*known, !c.ids.empty()) << c.task;
  }
  auto offer = find_messages_by_task_id(db(), "task-a");
  ASSERT_TRUE(offer && offer->size() == 2);
  EXPECT_EQ((*offer)[1].payload, R"({"file_name":"a.txt","task_id":"Task-A"})");

  // A rewritten payload moves the message to the task it names now.
  ASSERT_TRUE(db().update_message_payload_and_status("other", R"({"recalled":true})", MessageStatus::Recalled));
  ASSERT_TRUE(db().update_message_payload("mention", R"({"task_id":"task-b"})"));
  // other has lost its task id and mention has gained one, so task-b now leads to mention alone.
  EXPECT_EQ(ids_of(*find_messages_by_task_id(db(), "task-b")), std::vector<std::string>{"mention"});
}

TEST_F(Messages, MessagesStoredBeforeTheTaskColumnAreFilledOnceOnOpen) {
  open(testdb::test_key(4));
  insert(message("old_offer", "s1", at(1), R"({"task_id":"task_old"})", "file", "paused_local", "incoming"));
  insert(message("text", "s1", at(2)));
  // The store is closed before the schema changes under it. SQLite refuses to drop a column that
  // an index still uses, so the index goes first. The settings row marks the filling as done;
  // without it the next open fills the column again.
  db_.reset();
  // As a program without the column left the file.
  testdb::exec(raw(),
               "DROP INDEX idx_messages_task_id; ALTER TABLE messages DROP COLUMN task_id; "
               "DELETE FROM settings WHERE key = 'message_task_ids_done'");
  // The same key is needed here, because the task id has to be read out of the encrypted payload.
  open(testdb::test_key(4));
  EXPECT_EQ(ids_of(*find_messages_by_task_id(db(), "task_old")), std::vector<std::string>{"old_offer"});
  EXPECT_EQ(
      testdb::count_of(raw(), "SELECT COUNT(*) FROM settings WHERE key = 'message_task_ids_done' AND value = '1'"), 1);

  // Once filled, a later open decodes nothing again.
  db_.reset();
  // Clears the column but leaves the mark. If open filled it again, task_old would be found below.
  testdb::exec(raw(), "UPDATE messages SET task_id = NULL");
  open(testdb::test_key(4));
  EXPECT_FALSE(*has_message_for_task(db(), "task_old"));
}

}  // namespace
}  // namespace vantorile::core
