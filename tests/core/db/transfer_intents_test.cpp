/*
 * Checks how transfer intents and pause metadata are stored, read back with data from the message
 * they belong to, and deleted. The JSON tests call the conversion functions directly; the others
 * go through db(), while raw() inspects or plants rows without its checks. A lookup by message
 * uses the stored intent row and takes the status from the message; with no intent row it rebuilds
 * the intent from the message's offer payload. Lookups answer in two layers, an error for a stored
 * intent row that can't be read and an empty optional where there is nothing to return.
 */
#include "core/db/transfer_intents.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "tests/core/db/messages_fixture.hpp"

namespace vantorile::core {
namespace {

using testdb::MessageStoreTest;

const std::string kAt = "2024-05-01T10:00:00+08:00";

IntentMeta full_meta() {
  IntentMeta m;
  // The second child has size 0 and mtime 0 so that the JSON test shows zeros being written out,
  // not left away as if absent.
  m.folder_files = std::vector<FolderChildIntent>{{"task_c1", "a/b.txt", 10, 1700000000000}, {"task_c2", "c", 0, 0}};
  m.folder_empty_dirs = std::vector<std::string>{"empty", "x/y"};
  m.thumbnail_path = "/tmp/thumb.png";
  return m;
}

// Leaves status unset on purpose: the store doesn't take it from the intent, and tests that
// compare whole intents fill in the value they expect from the message.
TransferIntent intent(std::string task, std::string message_id, IntentMeta meta = {}) {
  TransferIntent t;
  t.task_id = std::move(task);
  t.message_id = std::move(message_id);
  t.session_id = "s1";
  t.source_path = "/home/u/photos";
  t.file_name = "photos";
  t.file_size = 1234;
  // Has to be read before the next line moves meta away. A folder is told by the presence of the
  // child list, even an empty one.
  t.is_folder = meta.folder_files.has_value();
  t.meta = std::move(meta);
  t.source_mtime_ms = 1700000000123;
  t.source_size_bytes = 1234;
  return t;
}

TEST(IntentMetaJson, WritesPresentFieldsInOrder) {
  // Absent fields are left out of the text entirely, not written as null.
  EXPECT_EQ(intent_meta_to_json({}), "{}");
  EXPECT_EQ(intent_meta_to_json(full_meta()),
            R"({"folder_files":[{"task_id":"task_c1","relative_path":"a/b.txt","size":10,"mtime_ms":1700000000000},)"
            R"({"task_id":"task_c2","relative_path":"c","size":0,"mtime_ms":0}],)"
            R"("folder_empty_dirs":["empty","x/y"],"thumbnail_path":"/tmp/thumb.png"})");
  IntentMeta thumb_only;
  // Covers a quote, a backslash and a newline, which must be escaped, next to non-ASCII
  // characters, which are written as plain UTF-8.
  thumb_only.thumbnail_path = "q\"\\\n路径";
  EXPECT_EQ(intent_meta_to_json(thumb_only), "{\"thumbnail_path\":\"q\\\"\\\\\\n路径\"}");
  EXPECT_EQ(intent_meta_from_json(intent_meta_to_json(full_meta())), full_meta());
  EXPECT_EQ(intent_meta_from_json(intent_meta_to_json(thumb_only)), thumb_only);
}

TEST(IntentMetaJson, ReadsOnlyTheRightShapes) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Null counts as absent, and unknown keys are ignored both at the top and inside a child.
  // Otherwise the reader is strict: a child without mtime_ms, a negative or fractional size, or
  // one element of the wrong type makes the whole meta unreadable, with no partial result.
  const Case cases[] = {
      {"{}", true},
      {R"({"folder_files":null,"thumbnail_path":null,"other":[1,2]})", true},
      {R"({"folder_files":[{"task_id":"t","relative_path":"p","size":1,"mtime_ms":2,"extra":true}]})", true},
      {R"({"folder_files":[{"task_id":"t","relative_path":"p","size":1}]})", false},
      {R"({"folder_files":[{"task_id":"t","relative_path":"p","size":-1,"mtime_ms":2}]})", false},
      {R"({"folder_files":[{"task_id":"t","relative_path":"p","size":1.5,"mtime_ms":2}]})", false},
      {R"({"folder_files":{}})", false},
      {R"({"folder_empty_dirs":["a",1]})", false},
      {R"({"thumbnail_path":3})", false},
      {"[]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(intent_meta_from_json(c.text).has_value(), c.reads) << c.text;
}

class TransferIntents : public MessageStoreTest {};

TEST_F(TransferIntents, RoundTripWithTheMessagesStatus) {
  // The message is inserted for its status, which the lookup below has to report.
  insert(message("m1", "s1", kAt, "{}", "file", "pending_accept"));
  const auto written = intent("task_1", "m1", full_meta());
  ASSERT_TRUE(db().insert_transfer_intent(written));

  auto back = db().get_transfer_intent_for_message("m1");
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_TRUE(*back);
  // The only field that differs from what was written, because it comes from the message row.
  auto expected = written;
  expected.status = "pending_accept";
  EXPECT_EQ(**back, expected);

  // created_at is UTC with a numeric offset, meta_json is stored as written.
  auto created = testdb::text_of(raw(), "SELECT created_at FROM transfer_intents WHERE task_id = 'task_1'");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->ends_with("+00:00")) << *created;
  EXPECT_EQ(created->find('Z'), std::string::npos);
  EXPECT_EQ(testdb::text_of(raw(), "SELECT meta_json FROM transfer_intents"), intent_meta_to_json(full_meta()));

  // Only the message is updated here; the intent must follow without being written again, so no
  // second copy of the status can go stale.
  ASSERT_TRUE(db().update_message_status("m1", MessageStatus::Sending));
  EXPECT_EQ((*db().get_transfer_intent_for_message("m1"))->status, "sending");
}

TEST_F(TransferIntents, EmptyMetaStoresAnEmptyObject) {
  ASSERT_TRUE(db().insert_transfer_intent(intent("task_e", "m-e")));
  EXPECT_EQ(testdb::text_of(raw(), "SELECT meta_json FROM transfer_intents"), "{}");
  auto back = db().get_transfer_intent_for_message("m-e");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->meta, IntentMeta{});
  // No message row: the transfer cannot go on.
  EXPECT_EQ((*back)->status, "interrupted");
}

TEST_F(TransferIntents, ReplacesByTaskIdAndKeepsOthersOfTheSameMessage) {
  auto first = intent("task_r", "m");
  ASSERT_TRUE(db().insert_transfer_intent(first));
  // Same task id with another message id: the insert replaces the row and so moves it, leaving "m"
  // with no intent at all.
  auto second = first;
  second.file_name = "renamed";
  second.message_id = "m2";
  ASSERT_TRUE(db().insert_transfer_intent(second));
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM transfer_intents"), 1);
  EXPECT_FALSE(*db().get_transfer_intent_for_message("m"));
  EXPECT_EQ((*db().get_transfer_intent_for_message("m2"))->file_name, "renamed");

  ASSERT_TRUE(db().insert_transfer_intent(intent("task_other", "m2")));
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM transfer_intents WHERE message_id = 'm2'"), 2);
  // With two intents on one message the lookup returns one of them, and the test leaves open
  // which. Callers can't count on the newest.
  auto one = db().get_transfer_intent_for_message("m2");
  ASSERT_TRUE(one && *one);
  EXPECT_TRUE((*one)->task_id == "task_r" || (*one)->task_id == "task_other");

  ASSERT_TRUE(db().delete_transfer_intent("task_r"));
  // Deleting a task that is already gone succeeds, so a caller may repeat the delete.
  ASSERT_TRUE(db().delete_transfer_intent("task_r"));
  EXPECT_EQ((*db().get_transfer_intent_for_message("m2"))->task_id, "task_other");
}

TEST_F(TransferIntents, UnsignedFieldsStopAtTheSignedRange) {
  // SQLite integers are signed 64-bit, so the unsigned fields can go no higher than 2^63 - 1.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Pointers to members let one loop push each unsigned field over the limit in turn while the
  // other two keep ordinary values, so a missing check on any one of them shows up.
  for (auto field :
       {&TransferIntent::file_size, &TransferIntent::source_mtime_ms, &TransferIntent::source_size_bytes}) {
    auto too_big = intent("task_big", "m");
    too_big.*field = max + 1;
    auto r = db().insert_transfer_intent(too_big);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreErrorKind::Database));
    // The refusal must leave no row behind, not one with a wrapped negative number.
    EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM transfer_intents"), 0);
  }
  auto largest = intent("task_max", "m");
  largest.file_size = max;
  largest.source_size_bytes = max;
  ASSERT_TRUE(db().insert_transfer_intent(largest));
  auto back = db().get_transfer_intent_for_message("m");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->file_size, max);
  EXPECT_EQ((*back)->source_size_bytes, max);
}

TEST_F(TransferIntents, StoredRowsThatDoNotRead) {
  struct Case {
    const char* name;
    const char* update;
    bool reads;
  };
  // Only the JSON is forgiven: text that isn't a valid meta reads as an empty one, while a NULL
  // there or a bad number in another column fails the lookup. The value 4294967296 is 2^32, whose
  // low 32 bits are all zero, so cutting it to 32 bits would quietly turn it into false.
  const Case cases[] = {
      {"meta that is not an intent meta", "UPDATE transfer_intents SET meta_json = '{\"folder_files\":5}'", true},
      {"NULL meta", "UPDATE transfer_intents SET meta_json = NULL", false},
      {"negative size", "UPDATE transfer_intents SET file_size = -1", false},
      {"negative mtime", "UPDATE transfer_intents SET source_mtime_ms = -5", false},
      {"is_folder out of range", "UPDATE transfer_intents SET is_folder = 4294967296", false},
      {"is_folder as text", "UPDATE transfer_intents SET is_folder = 'yes'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The updates have no WHERE clause, so each case starts from an empty table holding just its
    // own fresh row.
    testdb::exec(raw(), "DELETE FROM transfer_intents");
    ASSERT_TRUE(db().insert_transfer_intent(intent("task_x", "m", full_meta())));
    testdb::exec(raw(), c.update);
    auto r = db().get_transfer_intent_for_message("m");
    ASSERT_EQ(r.has_value(), c.reads) << (r ? "" : r.error().display());
    if (r) {
      ASSERT_TRUE(*r);
      // The row was inserted with a full meta, so an empty one here shows the fallback and not a
      // default that was never replaced.
      EXPECT_EQ((*r)->meta, IntentMeta{});
    } else {
      EXPECT_TRUE(r.error().is(CoreErrorKind::Database));
    }
  }
}

TEST_F(TransferIntents, WithoutARowTheOfferPayloadIsTheIntent) {
  struct Case {
    const char* name;
    std::string payload;
    std::string type = "file";
    std::string direction = "outgoing";
    std::optional<TransferIntent> expected;
  };
  // The payload for this case also has a "files" list, but without is_folder it is ignored, so
  // folder_files stays unset here.
  TransferIntent file;
  file.task_id = "task_f";
  file.source_path = "/src/a.bin";
  file.file_name = "a.bin";
  file.file_size = 99;
  file.meta.thumbnail_path = "/t.png";

  TransferIntent folder;
  folder.task_id = "task_d";
  folder.source_path = "/src/dir";
  folder.file_name = "dir";
  folder.is_folder = true;
  folder.source_mtime_ms = 5;
  folder.source_size_bytes = 6;
  // Three of the seven entries in the payload's list survive. The name comes from path, or from
  // relative_path when path is missing, and path wins when both are there. For c2 the size -3 and
  // mtime 1.5 read as 0. Entries without a text task id or a text path, and the bare string, are
  // dropped without failing the rest.
  folder.meta.folder_files =
      std::vector<FolderChildIntent>{{"c1", "by-path", 3, 4}, {"c2", "by-relative", 0, 0}, {"c4", "path-wins", 0, 0}};
  // The number 3 between these two names in the payload is skipped.
  folder.meta.folder_empty_dirs = std::vector<std::string>{"e1", "e2"};

  // Expected when the optional fields have the wrong kind: -1, 2.5 and "6" all read as 0, the text
  // "yes" doesn't make it a folder, and a numeric thumbnail is left unset.
  TransferIntent bare;
  bare.task_id = "task_b";
  bare.source_path = "/b";
  bare.file_name = "b";

  // The payload reader is more lenient than intent_meta_from_json, yet a text task id and a source
  // path are still required. Only outgoing messages of type file qualify; an incoming offer or a
  // text message with the same payload gives nothing.
  const Case cases[] = {
      {"file",
       R"({"task_id":"task_f","source_path":"/src/a.bin","file_name":"a.bin","file_size":99,)"
       R"("thumbnail_path":"/t.png","files":[{"task_id":"x","path":"y"}]})",
       "file", "outgoing", file},
      {"folder",
       R"({"task_id":"task_d","source_path":"/src/dir","file_name":"dir","is_folder":true,"source_mtime_ms":5,)"
       R"("source_size_bytes":6,"files":[{"task_id":"c1","path":"by-path","size":3,"mtime_ms":4},)"
       R"({"task_id":"c2","relative_path":"by-relative","size":-3,"mtime_ms":1.5},{"task_id":"c3"},)"
       R"({"path":"no-task"},{"task_id":"c4","path":"path-wins","relative_path":"other"},)"
       R"({"task_id":"c5","path":7}, "junk"],"empty_dirs":["e1",3,"e2"]})",
       "file", "outgoing", folder},
      {"numbers of another kind read as 0",
       R"({"task_id":"task_b","source_path":"/b","file_name":"b","file_size":-1,"source_mtime_ms":2.5,)"
       R"("source_size_bytes":"6","is_folder":"yes","thumbnail_path":1})",
       "file", "outgoing", bare},
      {"no source path", R"({"task_id":"task_f","file_name":"a.bin"})", "file", "outgoing", std::nullopt},
      {"task id not text", R"({"task_id":1,"source_path":"/a","file_name":"a"})", "file", "outgoing", std::nullopt},
      {"incoming offer", R"({"task_id":"t","source_path":"/a","file_name":"a"})", "file", "incoming", std::nullopt},
      {"text message", R"({"task_id":"t","source_path":"/a","file_name":"a"})", "text", "outgoing", std::nullopt},
      {"not json", "garbage", "file", "outgoing", std::nullopt},
  };
  open(testdb::test_key(6));  // the payloads are encrypted at rest and still read
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case keeps the rows of earlier cases out of the lookup.
    const std::string id = "msg_" + std::to_string(n++);
    // Written as stored, so folder offers keep their lists as rows from before the split do.
    auto stored = db().encrypt(c.payload);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(
        raw().execute("INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
                      "VALUES (?1, 's9', ?2, ?3, 'pending_accept', ?4, ?5)",
                      id, c.type, *stored, kAt, c.direction));
    auto r = db().get_transfer_intent_for_message(id);
    ASSERT_TRUE(r) << r.error().display();
    // A payload that can't serve as an intent is a successful lookup with nothing in it, not an
    // error.
    if (!c.expected) {
      EXPECT_FALSE(*r);
      continue;
    }
    auto expected = *c.expected;
    // The message id, session and status come from the message row, as the payloads carry none of
    // them.
    expected.message_id = id;
    expected.session_id = "s9";
    expected.status = "pending_accept";
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, expected);
  }
  EXPECT_FALSE(*db().get_transfer_intent_for_message("no-such-message"));
}

TEST_F(TransferIntents, FallbackAnswersNothingWhenTheOfferRowDoesNotRead) {
  testdb::exec(raw(),
               "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
               "VALUES ('m', 's', 'file', x'7b7d', 'sending', '" +
                   kAt + "', 'outgoing')");
  // The payload is stored as a blob where text is expected. An unreadable intent row fails the
  // lookup, but an unreadable offer row counts as no intent, so the call succeeds and is empty.
  auto r = db().get_transfer_intent_for_message("m");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(*r);
}

class PauseMetadata : public MessageStoreTest {};

TEST_F(PauseMetadata, WriteReplaceListDelete) {
  EXPECT_TRUE(db().list_pause_metadata()->empty());
  // The messages come first, because pause metadata is refused for a message that doesn't exist.
  insert(message("p1", "s1", kAt, "{}", "file", "paused_local"));
  insert(message("p2", "s2", kAt, "{}", "file", "paused_network_unstable"));

  ASSERT_TRUE(db().insert_pause_metadata("p1", 1000, "screen_locked"));
  // A second write for the same message replaces the first, so only the time 2000 and the reason
  // "system_sleep" may be left.
  ASSERT_TRUE(db().insert_pause_metadata("p1", 2000, "system_sleep"));
  // The time is signed and stored as given, so a negative value goes through, unlike the sizes and
  // mtime of an intent.
  ASSERT_TRUE(db().insert_pause_metadata("p2", -7, "network_unstable"));

  auto rows = db().list_pause_metadata();
  ASSERT_TRUE(rows) << rows.error().display();
  // Sorted here so that the comparison doesn't depend on the order in which the store lists the
  // rows.
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.message_id < b.message_id; });
  // The second and last fields, session and status, were never passed to insert_pause_metadata;
  // the list takes them from the message.
  EXPECT_EQ(*rows, (std::vector<PausedTransferRow>{{"p1", "s1", 2000, "system_sleep", "paused_local"},
                                                   {"p2", "s2", -7, "network_unstable", "paused_network_unstable"}}));

  ASSERT_TRUE(db().delete_pause_metadata("p2"));
  ASSERT_TRUE(db().delete_pause_metadata("p2"));
  ASSERT_EQ(db().list_pause_metadata()->size(), 1u);

  // The row goes with its message.
  ASSERT_TRUE(db().delete_message("p1"));
  EXPECT_TRUE(db().list_pause_metadata()->empty());
  // The list includes message columns, so an orphaned row might simply drop out of it. Counting
  // the table itself shows that the row is gone.
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM transfer_pause_metadata"), 0);
}

TEST_F(PauseMetadata, AMessageMustExist) {
  // Nothing is inserted for "ghost" beforehand, so the database's own constraint has to refuse the
  // row and the caller has to see that error.
  auto r = db().insert_pause_metadata("ghost", 1, "screen_locked");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreErrorKind::Database));
  EXPECT_EQ(sql_primary_code(r.error()), 19);  // SQLITE_CONSTRAINT
}

}  // namespace
}  // namespace vantorile::core
