/*
 * Checks how the store keeps its conversation rows: inserting and updating them, listing them,
 * choosing one for a peer, deriving the preview from the newest message, and counting unread
 * messages. The tests set up rows with plain SQL or upserts, call a Database method and read the
 * result back, so the rules are checked against what is really stored. The preview tests open the
 * store with a payload key, because previews are built from decrypted text. The unread test
 * depends on the order of marking and inserting, since a mark covers what is dated up to it.
 */
#include "core/db/conversations.hpp"

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "tests/core/db/conversations_fixture.hpp"

namespace vantorile::core {
namespace {

using testdb::exec;
using testdb::text_of;

class Conversations : public testdb::StoreTest {
 protected:
  // Reads one row that must exist. A failed read or a missing row fails the test but still returns
  // an empty record, so the comparisons after it run without touching an absent value.
  SessionRecord session(const std::string& id) {
    auto s = db().get_session_record(id);
    EXPECT_TRUE(s) << s.error().display();
    EXPECT_TRUE(s && *s) << "no row for " << id;
    return s && *s ? **s : SessionRecord{};
  }
};

TEST_F(Conversations, UpsertInsertsThenUpdatesOnlyTimeAndPreview) {
  ASSERT_TRUE(db().upsert_session({"sess_1", "device_a", "2024-05-01T10:00:00+08:00", "hello", true}));
  EXPECT_EQ(session("sess_1"), (SessionRecord{"sess_1", "device_a", "2024-05-01T10:00:00+08:00", "hello", true}));
  // The upserted record has no field for the read mark, so it is set by SQL here and compared at
  // the end to show that the steps left it alone.
  testdb::exec(raw(), "UPDATE sessions SET last_read_at = '2024-05-01T09:00:00+08:00'");

  struct Step {
    SessionRecord upsert;
    SessionRecord expected;
  };
  // The steps run in order on one row and build on each other: the third expects the April time
  // the second wrote. Its empty preview is a value and replaces hello, where an absent one would
  // have kept it.
  const Step steps[] = {
      // Absent time and preview change nothing; peer and pin never change.
      {{"sess_1", "device_b", std::nullopt, std::nullopt, false},
       {"sess_1", "device_a", "2024-05-01T10:00:00+08:00", "hello", true}},
      // An older time still replaces the stored one.
      {{"sess_1", "", "2024-04-01T10:00:00+08:00", std::nullopt, false},
       {"sess_1", "device_a", "2024-04-01T10:00:00+08:00", "hello", true}},
      {{"sess_1", "", std::nullopt, "", false}, {"sess_1", "device_a", "2024-04-01T10:00:00+08:00", "", true}},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(db().upsert_session(s.upsert));
    EXPECT_EQ(session("sess_1"), s.expected);
  }
  EXPECT_EQ(text_of(raw(), "SELECT last_read_at FROM sessions"), "2024-05-01T09:00:00+08:00");

  // An unknown id is a successful lookup with an empty result, not an error.
  auto none = db().get_session_record("sess_none");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// A conversation is never made without its device: without a peer id only an existing row is
// touched, and a row stored without one takes the id once it is known.
TEST_F(Conversations, UpsertWithoutPeerIdNeverInsertsAndAKnownPeerFillsAnEmptyOne) {
  ASSERT_TRUE(db().upsert_session({"sess_x", "", "2024-05-01T10:00:00+08:00", "lost", false}));
  EXPECT_EQ(*db().get_session_record("sess_x"), std::nullopt);

  ASSERT_TRUE(db().upsert_session({"sess_1", "device_a", std::nullopt, std::nullopt, false}));
  ASSERT_TRUE(db().upsert_session({"sess_1", "", "2024-05-01T10:00:00+08:00", "hi", false}));
  auto row = db().get_session_record("sess_1").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->peer_device_id, "device_a");
  EXPECT_EQ(row->last_message_preview, std::optional<std::string>("hi"));

  // Blanking the stored peer recreates a row without one; device_a then fills the gap, and
  // device_b after it finds the place taken.
  ASSERT_TRUE(db().update_session_peer_device_id("sess_1", ""));
  ASSERT_TRUE(db().upsert_session({"sess_1", "device_a", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(db().get_session_record("sess_1").value()->peer_device_id, "device_a");
  ASSERT_TRUE(db().upsert_session({"sess_1", "device_b", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(db().get_session_record("sess_1").value()->peer_device_id, "device_a") << "a stored peer stays";
}

TEST_F(Conversations, ListIsNewestFirstWithTimelessLast) {
  insert_session("sess_b", "d1", "2024-01-02T00:00:00+08:00");
  insert_session("sess_n1", "d2");
  insert_session("sess_a", "d1", "2024-03-01T00:00:00+08:00");
  insert_session("sess_c", "d3", "2024-02-01T00:00:00.5+08:00");
  auto list = db().list_sessions();
  ASSERT_TRUE(list) << list.error().display();
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"sess_a", "sess_c", "sess_b", "sess_n1"}));

  // SQLite accepts this text in the column, but it cannot be read as a pin flag; one such row
  // fails the whole list instead of being skipped.
  exec(raw(), "UPDATE sessions SET is_pinned = 'x' WHERE id = 'sess_b'");
  EXPECT_FALSE(db().list_sessions());  // every field is strict
}

TEST_F(Conversations, LatestSessionForPeerPrefersTimedNewestThenSmallestId) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    std::optional<std::string> expected;
  };
  // The ids are picked to expose a wrong rule: in the second row the smallest id, sess_0, is the
  // timeless one, and in the equal-times row the smaller id is inserted last.
  const Case cases[] = {
      {"no conversation", {}, std::nullopt},
      {"timed beats timeless", {{"sess_0", std::nullopt}, {"sess_9", "2024-01-01T00:00:00+08:00"}}, "sess_9"},
      {"newest time wins",
       {{"sess_1", "2024-01-01T00:00:00+08:00"}, {"sess_2", "2024-02-01T00:00:00+08:00"}},
       "sess_2"},
      {"equal times: smallest id",
       {{"sess_b", "2024-01-01T00:00:00+08:00"}, {"sess_a", "2024-01-01T00:00:00+08:00"}},
       "sess_a"},
      {"all timeless: smallest id", {{"sess_z", std::nullopt}, {"sess_m", std::nullopt}}, "sess_m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    exec(raw(), "DELETE FROM sessions");
    // The latest time of all belongs to another device, so a query that forgot to filter by peer
    // would return sess_other.
    insert_session("sess_other", "device_other", "2099-01-01T00:00:00+08:00");
    for (const auto& [id, at] : c.rows) insert_session(id, "device_a", at);
    auto got = db().latest_session_id_for_peer("device_a");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST_F(Conversations, PeerIdUpdateReportsRowsChanged) {
  insert_session("sess_1", "192.168.1.7:42425");
  // The result is the number of rows changed: 1 for a known session and 0 for an unknown one,
  // which is not an error.
  auto one = db().update_session_peer_device_id("sess_1", "device_real");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(session("sess_1").peer_device_id, "device_real");
  auto zero = db().update_session_peer_device_id("sess_gone", "device_real");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);
}

class Previews : public Conversations {
 protected:
  // Replaces the base SetUp, which opens without a key, so that encrypt() gives real ciphertext
  // and stored payloads go through decryption.
  void SetUp() override {
    PayloadKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    open(key);
  }
};

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(Previews, NewestMessageGivesTimeAndPreview) {
  // 150 characters, mixed widths: "a" (1 byte), "é" (2), "中" (3), "😀" (4).
  const std::string mixed150 = repeat("aé中😀", 37) + "xy";
  // Four characters per unit make 25 units exactly 100 characters but 250 bytes, so a cut by bytes
  // would give a different preview.
  const std::string mixed100 = repeat("aé中😀", 25);
  // At 304 characters the name is past the text limit, yet the file case expects it whole inside
  // its brackets.
  const std::string long_name = repeat("名", 300) + ".zip";
  const std::string object_without_text = R"({"kind":"ping","data":")" + repeat("z", 120) + R"("})";
  struct Case {
    const char* label;
    std::string payload;  // plaintext; stored encrypted unless `stored_as_is`
    std::string status;
    std::string direction;
    std::string expected;
    bool stored_as_is = false;
  };
  // The rows fix an order of choice: a recalled status wins over the payload, even a broken one;
  // otherwise a string text comes before file_name, and an intact payload with neither is shown
  // raw, cut to 100 characters. In the non-JSON row the 12 characters of the opening words leave
  // room for 88 of the 120 that follow.
  const Case cases[] = {
      {"text", R"({"text":"hello"})", "completed", "outgoing", "hello"},
      {"long text, non-ASCII", R"({"text":")" + mixed150 + R"("})", "completed", "incoming", mixed100},
      {"empty text", R"({"text":""})", "completed", "incoming", ""},
      {"text wins over file_name", R"({"file_name":"a.txt","text":"note"})", "completed", "incoming", "note"},
      {"file", R"({"task_id":"task_1","file_name":")" + long_name + R"(","file_size":5})", "sending", "outgoing",
       "[" + long_name + "]"},
      {"folder", R"({"task_id":"task_2","is_folder":true,"folder_name":"Photos","file_name":"Photos"})",
       "pending_accept", "outgoing", "[Photos]"},
      {"text of another type falls to file_name", R"({"text":5,"file_name":"b.bin"})", "received", "incoming",
       "[b.bin]"},
      {"no text or file_name", object_without_text, "completed", "incoming",
       std::string(object_without_text.substr(0, 100))},
      {"a JSON value that is not an object", R"(["text","x"])", "completed", "incoming", R"(["text","x"])"},
      {"corrupted flag false is not corrupted", R"({"__corrupted__":false,"text":"t"})", "completed", "incoming", "t"},
      {"not JSON", "plain words " + repeat("ü", 120), "completed", "incoming",
       std::string("plain words ") + repeat("ü", 88)},
      {"cannot be decrypted", "ENC:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "completed", "incoming", "[消息已损坏]",
       true},
      {"stored as plain text under a key", R"({"text":"legacy"})", "completed", "incoming", "legacy", true},
      {"recalled outgoing", R"({"original_type":"text","recalled":true})", "recalled", "outgoing", "你撤回了一条消息"},
      {"recalled incoming, corrupted payload", "ENC:v1:broken", "recalled", "incoming", "对方撤回了一条消息", true},
      {"recalled, odd direction", R"({"text":"x"})", "recalled", "sideways", "对方撤回了一条消息"},
      {"status recalled only when exact", R"({"text":"x"})", "Recalled", "outgoing", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The message and session ids repeat in every case, so both tables are emptied first.
    exec(raw(), "DELETE FROM messages; DELETE FROM sessions;");
    insert_session("sess_1", "device_a");
    std::string stored = c.payload;
    if (!c.stored_as_is) {
      auto enc = db().encrypt(c.payload);
      ASSERT_TRUE(enc);
      stored = *enc;
      // Without this check a store that left payloads in plain text would pass too, since such
      // text is read as it stands.
      ASSERT_TRUE(stored.starts_with("ENC:v1:"));
    }
    insert_message("old", "sess_1", "text", db().encrypt(R"({"text":"older"})").value(), "completed",
                   "2024-01-01T00:00:00+08:00", "incoming");
    // One millisecond later than the old message, and stored with type file whatever the payload
    // holds, so the preview has to follow from the time and the payload rather than from the type
    // column.
    insert_message("new", "sess_1", "file", stored, c.status, "2024-01-01T00:00:00.001+08:00", c.direction);
    ASSERT_TRUE(db().refresh_session_preview("sess_1"));
    const SessionRecord s = session("sess_1");
    EXPECT_EQ(s.last_message_at, "2024-01-01T00:00:00.001+08:00");
    EXPECT_EQ(s.last_message_preview, c.expected);
  }
}

TEST_F(Previews, NoMessageClearsBothAndUnknownSessionIsNoError) {
  ASSERT_TRUE(db().upsert_session({"sess_1", "device_a", "2024-01-01T00:00:00+08:00", "stale", false}));
  ASSERT_TRUE(db().refresh_session_preview("sess_1"));
  const SessionRecord s = session("sess_1");
  EXPECT_EQ(s.last_message_at, std::nullopt);
  EXPECT_EQ(s.last_message_preview, std::nullopt);
  EXPECT_TRUE(db().refresh_session_preview("sess_missing"));
}

TEST_F(Previews, AnUnreadableNewestMessageFailsWithoutTouchingTheRow) {
  ASSERT_TRUE(db().upsert_session({"sess_1", "device_a", "2024-01-01T00:00:00+08:00", "kept", false}));
  // The payload is written as a blob where text is expected. It is the session's sole message, so
  // the refresh has to read it, and must fail before it updates the session.
  exec(raw(),
       "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
       "VALUES ('m', 'sess_1', 'text', x'7b7d', 'completed', '2025-01-01T00:00:00+08:00', 'incoming')");
  auto r = db().refresh_session_preview("sess_1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreErrorKind::Database));
  EXPECT_EQ(session("sess_1").last_message_preview, "kept");
}

TEST(PreviewFromPayload, CharactersNotBytes) {
  EXPECT_EQ(truncate_chars("", 100), "");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abcd", 3), "abc");
  EXPECT_EQ(truncate_chars("中文字符", 2), "中文");
  EXPECT_EQ(truncate_chars("😀😀", 1), "😀");
  EXPECT_EQ(preview_from_payload(R"({"__corrupted__":true})"), "[消息已损坏]");
  // Valid JSON that is not an object is shown as written, with its quotes.
  EXPECT_EQ(preview_from_payload(R"("just a string")"), R"("just a string")");
  EXPECT_EQ(preview_from_payload(R"({"text":"a\nb\u00e9"})"), "a\nbé");  // the decoded string
  // Deeper than the JSON reader takes: read as text, not a crash.
  const std::string deep = repeat("[", 5000);
  EXPECT_EQ(preview_from_payload(deep), repeat("[", 100));
}

class Unread : public Conversations {};

TEST_F(Unread, CountsIncomingMessagesAfterTheReadMark) {
  insert_session("sess_a1", "device_a", std::nullopt, "2024-01-01T10:00:00+08:00");
  insert_session("sess_a2", "device_a");  // never read: every incoming message counts
  insert_session("sess_b", "device_b", std::nullopt, "2024-01-01T10:00:00+08:00");
  insert_session("sess_c", "device_c");
  struct Row {
    const char* id;
    const char* session;
    const char* created_at;
    const char* direction;
  };
  const Row rows[] = {
      {"a1_equal", "sess_a1", "2024-01-01T10:00:00+08:00", "incoming"},      // equal to the mark: read
      {"a1_later", "sess_a1", "2024-01-01T10:00:00.001+08:00", "incoming"},  // a moment later: unread
      {"a1_before", "sess_a1", "2024-01-01T09:59:59+08:00", "incoming"},
      {"a1_out", "sess_a1", "2024-01-02T00:00:00+08:00", "outgoing"},  // outgoing never counts
      {"a2_1", "sess_a2", "2023-01-01T00:00:00+08:00", "incoming"},
      {"a2_2", "sess_a2", "2023-01-02T00:00:00+08:00", "incoming"},
      {"b_old", "sess_b", "2024-01-01T09:00:00+08:00", "incoming"},
      {"c_out", "sess_c", "2024-01-01T09:00:00+08:00", "outgoing"},
  };
  for (const Row& r : rows) insert_message(r.id, r.session, "text", "{}", "completed", r.created_at, r.direction);

  auto counts = db().unread_counts();
  ASSERT_TRUE(counts) << counts.error().display();
  // device_a adds up across its two conversations: one message after the mark in sess_a1 and two
  // in sess_a2, which has no mark.
  EXPECT_EQ(*counts, (UnreadCounts{{"device_a", 3}}));  // peers with nothing unread are absent
  struct Case {
    const char* peer;
    std::uint32_t n;
  };
  // The single-peer query gives 0 where the map has no entry: device_b has an old message,
  // device_c an outgoing one, and device_none no conversation.
  for (const Case& c : {Case{"device_a", 3}, Case{"device_b", 0}, Case{"device_c", 0}, Case{"device_none", 0}}) {
    auto n = db().unread_for_device(c.peer);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, c.n) << c.peer;
  }

  ASSERT_TRUE(db().mark_device_read("device_a"));
  EXPECT_EQ(*db().unread_for_device("device_a"), 0u);
  EXPECT_TRUE(db().unread_counts()->empty());
  // Both conversations got the same mark: the current local time as RFC 3339 text.
  EXPECT_EQ(testdb::count_of(raw(),
                             "SELECT COUNT(DISTINCT last_read_at) FROM sessions WHERE peer_device_id = "
                             "'device_a' AND last_read_at LIKE '____-__-__T__:__:__%'"),
            1);
  EXPECT_EQ(text_of(raw(), "SELECT last_read_at FROM sessions WHERE id = 'sess_b'"), "2024-01-01T10:00:00+08:00");

  // A message stored after the mark counts again; type and status do not matter.
  insert_message("a_new", "sess_a2", "file", "{}", "received", "2999-01-01T00:00:00+08:00", "incoming");
  // The date in 2999 lies past the mark just taken from the clock. The count is 1 and not 4, so
  // the older messages stay read.
  EXPECT_EQ(*db().unread_counts(), (UnreadCounts{{"device_a", 1}}));
  EXPECT_TRUE(db().mark_device_read("device_none"));
}

}  // namespace
}  // namespace vantorile::core
