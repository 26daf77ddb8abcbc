/*
 * Checks how folder manifests are stored, indexed and removed, and what deleting a message does to
 * the rows around it. A manifest is a JSON text kept under the task id of a folder; storing it
 * also fills folder_child_index, which leads from the task id of a file to its folder. Manifests
 * arrive through store_folder_manifest or with a folder offer given to insert_message, and both
 * ways respect the session that owns the folder. The later tests delete messages and look at the
 * time and preview of the conversation, at pause rows and at the rows of the folder.
 */
#include "core/db/folder_manifests.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/payload_crypto.hpp"
#include "tests/core/db/messages_fixture.hpp"

namespace vantorile::core {
namespace {

using testdb::MessageStoreTest;

class FolderManifests : public MessageStoreTest {
 protected:
  // Pairs are child then parent, sorted by child, so a test can compare the whole index with a
  // literal list.
  std::vector<std::pair<std::string, std::string>> child_rows() {
    auto rows = raw().query_list("SELECT child_task_id, parent_task_id FROM folder_child_index ORDER BY child_task_id",
                                 [](const SqlRow& r) -> Result<std::pair<std::string, std::string>> {
                                   std::pair<std::string, std::string> p;
                                   if (auto ok = r.read(0, p.first, p.second); !ok) return fail(ok.error());
                                   return p;
                                 });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::pair<std::string, std::string>>{};
  }

  // A missing row and a stored text that gives no manifest both come back as nullopt; a failed
  // call also fails the test.
  std::optional<nlohmann::json> manifest(const std::string& task) {
    auto m = db().get_folder_manifest(task);
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : std::nullopt;
  }

  std::optional<std::string> session_columns(const std::string& session) {
    auto at = testdb::text_of(raw(), "SELECT last_message_at FROM sessions WHERE id = '" + session + "'");
    auto preview = testdb::text_of(raw(), "SELECT last_message_preview FROM sessions WHERE id = '" + session + "'");
    // The count tells a session without a row (nullopt) from one whose two columns are NULL, which
    // reads "NULL | NULL".
    if (testdb::count_of(raw(), "SELECT COUNT(*) FROM sessions WHERE id = '" + session + "'") == 0) return std::nullopt;
    return at.value_or("NULL") + " | " + preview.value_or("NULL");
  }
};

using Children = std::vector<std::pair<std::string, std::string>>;

TEST_F(FolderManifests, StoreIndexesTheEntriesWithATaskId) {
  open(testdb::test_key(2));
  // Of the five entries, c1 and c2 have a text task_id and get an index row. The one without an
  // id, the null one and the bare string are passed over but stay in the stored manifest.
  const std::string text =
      R"({"empty_dirs":["e"],"files":[{"task_id":"c1","relative_path":"a"},{"relative_path":"no-id"},)"
      R"({"task_id":null},"junk",{"task_id":"c2","path":"b"}]})";
  ASSERT_TRUE(db().store_folder_manifest("t1", "s1", text));

  EXPECT_EQ(child_rows(), (Children{{"c1", "t1"}, {"c2", "t1"}}));
  EXPECT_EQ(manifest("t1"), nlohmann::json::parse(text));
  auto stored = testdb::text_of(raw(), "SELECT encrypted_manifest FROM folder_manifests WHERE task_id = 't1'");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("ENC:v1:"));
  auto created = testdb::text_of(raw(), "SELECT created_at FROM folder_manifests WHERE task_id = 't1'");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->size(), 19u) << *created;  // SQLite's "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ((*created)[10], ' ');

  EXPECT_EQ(*db().get_folder_manifest_session_id("t1"), std::optional<std::string>("s1"));
  EXPECT_EQ(*db().get_folder_parent_task_id("c2"), std::optional<std::string>("t1"));
  EXPECT_EQ(*db().get_folder_manifest_session_id("nope"), std::nullopt);
  EXPECT_EQ(*db().get_folder_parent_task_id("nope"), std::nullopt);
}

TEST_F(FolderManifests, ASecondStoreOfTheSameSessionReplacesTheManifestAndKeepsTheUnionOfChildren) {
  ASSERT_TRUE(db().store_folder_manifest("t1", "s1", R"({"files":[{"task_id":"a"},{"task_id":"b"}]})"));
  ASSERT_TRUE(db().store_folder_manifest("t2", "s1", R"({"files":[{"task_id":"z"}]})"));
  // The second list for t1 drops a, repeats b and adds c and z. The manifest is replaced, yet a
  // keeps its index row, b is not doubled, and z, which has one parent at a time, leaves t2.
  ASSERT_TRUE(db().store_folder_manifest("t1", "s1", R"({"files":[{"task_id":"b"},{"task_id":"c"},{"task_id":"z"}]})"));

  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM folder_manifests WHERE task_id = 't1'"), 1);
  EXPECT_EQ(*db().get_folder_manifest_session_id("t1"), std::optional<std::string>("s1"));
  EXPECT_EQ((*manifest("t1"))["files"].size(), 3u);
  // "z" moved from t2 to t1.
  EXPECT_EQ(child_rows(), (Children{{"a", "t1"}, {"b", "t1"}, {"c", "t1"}, {"z", "t1"}}));
}

// A folder belongs to the session it was offered on: another session's manifest, stored or
// carried by an offer of its own, leaves it as it is. A session that holds the offer takes over a
// folder whose stored owner never offered it, and the earlier list's children go.
TEST_F(FolderManifests, AnotherSessionsManifestLeavesTheFolderAsItIs) {
  ASSERT_TRUE(db().store_folder_manifest("t1", "s1", R"({"files":[{"task_id":"a"}]})"));
  // A refused manifest is still reported as success: the call passes while owner, manifest and
  // index stay those of s1.
  ASSERT_TRUE(db().store_folder_manifest("t1", "s2", R"({"files":[{"task_id":"evil"}]})"));
  EXPECT_EQ(*db().get_folder_manifest_session_id("t1"), std::optional<std::string>("s1"));
  EXPECT_EQ(*manifest("t1"), nlohmann::json::parse(R"({"files":[{"task_id":"a"}]})"));
  EXPECT_EQ(child_rows(), (Children{{"a", "t1"}}));

  // s1's offer of the folder, then s2's offer of the same task id carrying a list.
  const auto offer = [&](const char* id, const char* session, const char* payload) {
    insert(message(id, session, "2026-01-01T00:00:00.000+00:00", payload, "file", "received", "incoming"));
  };
  offer("m1", "s1", R"({"is_folder":true,"task_id":"t1"})");
  // The message of s2 itself is stored, as insert() requires; its file list is what the folder
  // does not take over.
  offer("m2", "s2", R"({"is_folder":true,"task_id":"t1","files":[{"task_id":"evil2"}]})");
  EXPECT_EQ(*db().get_folder_manifest_session_id("t1"), std::optional<std::string>("s1"));
  EXPECT_EQ(child_rows(), (Children{{"a", "t1"}}));

  // s3 stored a list for t2 without offering it; s4's offer takes the folder, with its own list.
  ASSERT_TRUE(db().store_folder_manifest("t2", "s3", R"({"files":[{"task_id":"early"}]})"));
  // As the offer of s4 has no lists, the folder gets two empty ones rather than what s3 stored,
  // and the index row of early goes.
  offer("m3", "s4", R"({"is_folder":true,"task_id":"t2"})");
  EXPECT_EQ(*db().get_folder_manifest_session_id("t2"), std::optional<std::string>("s4"));
  EXPECT_EQ(*manifest("t2"), nlohmann::json::parse(R"({"empty_dirs":[],"files":[]})"));
  EXPECT_EQ(*db().get_folder_parent_task_id("early"), std::nullopt);
  ASSERT_TRUE(db().store_folder_manifest("t2", "s4", R"({"files":[{"task_id":"good"}]})"));
  EXPECT_EQ(*db().get_folder_parent_task_id("good"), std::optional<std::string>("t2"));
}

TEST_F(FolderManifests, ManifestReads) {
  struct Case {
    const char* name;
    std::string stored;  // raw column text
    std::optional<nlohmann::json> expected;
  };
  const Case cases[] = {
      {"object", R"({"files":[],"empty_dirs":[]})", nlohmann::json::parse(R"({"files":[],"empty_dirs":[]})")},
      {"null", "null", std::nullopt},
      {"not json", "{files", std::nullopt},
      {"a list is still a value", "[1]", nlohmann::json::parse("[1]")},
      {"undecryptable", "ENC:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", nlohmann::json::parse(kCorruptedMarker)},
  };
  // The store has a key here, but texts without the ENC:v1: prefix are still read as they stand.
  // The one with the prefix cannot be decrypted and gives the corrupted marker.
  open(testdb::test_key(3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table and is written by plain SQL, because
    // store_folder_manifest would encrypt the text.
    testdb::exec(raw(), "DELETE FROM folder_manifests");
    ASSERT_TRUE(
        raw().execute("INSERT INTO folder_manifests (task_id, session_id, encrypted_manifest, created_at) "
                      "VALUES ('t', 's', ?1, datetime('now'))",
                      c.stored));
    EXPECT_EQ(manifest("t"), c.expected);
  }
  EXPECT_EQ(manifest("unknown"), std::nullopt);
}

TEST_F(FolderManifests, AManifestThatIsNotJsonIsStoredWithoutChildren) {
  ASSERT_TRUE(db().store_folder_manifest("t", "s", "not json at all"));
  // An object under files is no list, so the task_id inside it must not be taken for a child.
  ASSERT_TRUE(db().store_folder_manifest("u", "s", R"({"files":{"task_id":"x"}})"));
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM folder_manifests"), 2);
  EXPECT_TRUE(child_rows().empty());
  EXPECT_EQ(manifest("t"), std::nullopt);
}

// Manifest and index rows are written as one unit: the refusal of c2 must undo both the manifest
// and c1.
TEST_F(FolderManifests, AFailedStoreLeavesNothing) {
  open(testdb::test_key(1));
  testdb::exec(raw(),
               "CREATE TRIGGER no_c2 BEFORE INSERT ON folder_child_index WHEN NEW.child_task_id = 'c2' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = db().store_folder_manifest("t", "s", R"({"files":[{"task_id":"c1"},{"task_id":"c2"}]})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreErrorKind::Database));
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM folder_manifests"), 0);
  EXPECT_TRUE(child_rows().empty());
}

// Deletion rewrites last_message_at and last_message_preview from the newest message left. Once m2
// is gone that is m3; without m3 it is m1, a file shown as [report.pdf]. A conversation that runs
// empty gets NULL in both columns.
TEST_F(FolderManifests, DeleteMessageRefreshesItsConversation) {
  open(testdb::test_key(8));
  add_session("s1", "peer");
  add_session("s2", "peer");
  const std::string long_text(150, 'x');
  insert(message("m1", "s1", "2024-01-01T00:00:01+08:00", R"({"file_name":"report.pdf"})", "file"));
  insert(message("m2", "s1", "2024-01-01T00:00:02+08:00", R"({"text":")" + std::string(120, 'y') + "\u00e9\"}"));
  insert(message("m3", "s1", "2024-01-01T00:00:03+08:00", R"({"text":"newest"})", "text", "recalled"));
  insert(message("only", "s2", "2024-01-01T00:00:09+08:00"));
  insert(message("kept", "elsewhere", "2024-01-01T00:00:00+08:00"));
  // Gives m3 a pause row, which has to go with the message.
  ASSERT_TRUE(db().insert_pause_metadata("m3", 1, "screen_locked"));

  // The newest remaining message gives the preview by the conversation rule: a recalled one shows
  // the recall text, never its original words.
  ASSERT_TRUE(db().delete_message("m2"));
  EXPECT_EQ(session_columns("s1"), "2024-01-01T00:00:03+08:00 | 你撤回了一条消息");
  ASSERT_TRUE(db().delete_message("m3"));
  EXPECT_EQ(session_columns("s1"), "2024-01-01T00:00:01+08:00 | [report.pdf]");
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM transfer_pause_metadata"), 0);
  ASSERT_TRUE(db().delete_message("only"));
  EXPECT_EQ(session_columns("s2"), "NULL | NULL");

  // An unknown id is no error. Of the five messages m2, m3 and only are gone by now, so m1 and
  // kept remain.
  EXPECT_TRUE(db().delete_message("never-existed"));
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(FolderManifests, DeletePreviewRules) {
  struct Case {
    const char* name;
    std::string payload;
    std::string preview;
  };
  // 150 characters with multi-byte ones on both sides of the cut.
  const std::string hundred_and_fifty = std::string(95, 'a') + "你好世界ééééé€€" + std::string(41, 'b');
  // The cut counts characters, not bytes: 95 letters and five more make 100. In UTF-8 the 100th
  // byte falls inside 好 (bytes 99 to 101), so a cut by bytes would break it.
  const std::string first_hundred = std::string(95, 'a') + "你好世界é";
  const Case cases[] = {
      {"text, cut at 100 characters", R"({"text":")" + hundred_and_fifty + "\"}", first_hundred},
      {"text wins over file name", R"({"text":"t","file_name":"f"})", "t"},
      {"empty text", R"({"text":""})", ""},
      {"file name whole", R"({"file_name":")" + std::string(120, 'n') + "\"}", "[" + std::string(120, 'n') + "]"},
      {"not json", "plain words", "plain words"},
      {"json without either", R"({"n":1})", R"({"n":1})"},
      {"text of another type", R"({"text":5})", R"({"text":5})"},
  };
  add_session("s", "peer");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keep = "k" + std::to_string(n), gone = "g" + std::to_string(n);
    ++n;
    // n runs from 1 to 7 here, so the seconds are 11 to 17: two digits each, which text order
    // needs, and later than in the cases before. The message deleted next is dated March, newer
    // than all the kept ones.
    insert(message(keep, "s", "2024-02-01T00:00:" + std::to_string(10 + n) + "+08:00", c.payload));
    insert(message(gone, "s", "2024-03-01T00:00:00+08:00"));
    ASSERT_TRUE(db().delete_message(gone));
    EXPECT_EQ(session_columns("s"), "2024-02-01T00:00:" + std::to_string(10 + n) + "+08:00 | " + c.preview);
  }

  // An undecryptable newest payload previews as the damaged-message text.
  open(testdb::test_key(1));
  insert(message("enc", "s", "2024-04-01T00:00:00+08:00"));
  insert(message("gone", "s", "2024-05-01T00:00:00+08:00"));
  // Reopening with another key makes the stored payload unreadable, while the time of the message
  // stays readable.
  open(testdb::test_key(2));
  ASSERT_TRUE(db().delete_message("gone"));
  EXPECT_EQ(session_columns("s"), "2024-04-01T00:00:00+08:00 | [消息已损坏]");
}

TEST_F(FolderManifests, DeletingAFolderOfferRemovesItsManifestAndChildren) {
  insert(message("folder", "s1", "2024-01-01T00:00:00+08:00",
                 R"({"is_folder":true,"task_id":"t-f","files":[{"task_id":"c1"},{"task_id":"c2"}]})", "file"));
  // A second folder of the same session shows that removal goes by task id and not by session.
  ASSERT_TRUE(db().store_folder_manifest("t-other", "s1", R"({"files":[{"task_id":"o1"}]})"));
  // A file added to the folder's index after the offer goes too.
  ASSERT_TRUE(db().store_folder_manifest("t-f", "s1", R"({"files":[{"task_id":"c3"}]})"));
  // The intent names both the task of the folder and the deleted message, yet its row outlives the
  // message.
  TransferIntent intent;
  intent.task_id = "t-f";
  intent.message_id = "folder";
  ASSERT_TRUE(db().insert_transfer_intent(intent));

  ASSERT_TRUE(db().delete_message("folder"));
  EXPECT_EQ(manifest("t-f"), std::nullopt);
  EXPECT_EQ(child_rows(), (Children{{"o1", "t-other"}}));
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM transfer_intents"), 1);
}

// The task id of the folder stands inside the encrypted payload; when that cannot be read, the
// message is deleted all the same.
TEST_F(FolderManifests, AnUndecryptableFolderOfferIsStillDeleted) {
  open(testdb::test_key(1));
  insert(message("folder", "s1", "2024-01-01T00:00:00+08:00",
                 R"({"is_folder":true,"task_id":"t-f","files":[{"task_id":"c1"}]})", "file"));
  open(testdb::test_key(2));
  ASSERT_TRUE(db().delete_message("folder"));
  EXPECT_EQ(testdb::count_of(raw(), "SELECT COUNT(*) FROM messages"), 0);
  // The folder's rows cannot be found without its payload.
  EXPECT_EQ(child_rows(), (Children{{"c1", "t-f"}}));
}

}  // namespace
}  // namespace vantorile::core
