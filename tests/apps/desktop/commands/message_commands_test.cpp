// The conversation and message commands through the dispatcher against a real store: paging,
// search, unread counts, deletion, recall without a peer, file presence, the version and the
// page's log lines.

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/base/log.hpp"
#include "core/db/database.hpp"
#include "core/db/sqlite.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::desktop::commands {
namespace {

namespace fs = std::filesystem;
using testing::CommandsFixture;

// Runs the conversation and message commands by name and checks their JSON answers, their error
// texts, and the rows and log lines they leave behind. Tests seed conversations and messages
// straight into the store, then ask through call_text or call_value, so a failed check points at
// the command and not at another command that prepared its data. A conversation is added before
// its messages, and tests that look at previews refresh them by hand after seeding. Payloads can
// be damaged through a second database connection, which shows how each reader treats a row it
// cannot decode.
class MessageCommands : public CommandsFixture {
 protected:
  // The ASSERT leaves only this helper when the insert fails; the calling test carries on, so a
  // failed insert is usually followed by failures in the checks that need the row. The default
  // status suits incoming messages, and rows standing for sent or finished ones pass their own.
  void add_message(const std::string& id, const std::string& session_id, const std::string& type,
                   const std::string& payload, const std::string& direction, const std::string& created_at,
                   const std::string& status = "received") {
    // The record takes status and created_at before direction, unlike the parameter list. All of
    // these are strings, so a swapped pair would still compile.
    core::MessageRecord m{id, session_id, type, payload, status, created_at, direction};
    auto r = store().insert_message(test::new_message(m));
    ASSERT_TRUE(r) << r.error().display();
  }
  // The conversation starts with its optional fields empty; inserted messages and
  // refresh_session_preview give it something to show.
  void add_session(const std::string& id, const std::string& peer) {
    ASSERT_TRUE(store().upsert_session(core::SessionRecord{id, peer, std::nullopt, std::nullopt, false}));
  }
  // The i-th of a conversation's messages, in time order.
  static std::string nth(int i) { return fmt::format("m{:02}", i); }
  // Counts i as seconds after 10:00, so at(75) is 10:01:15. Keep i below 3600, where the minutes
  // would reach 60. With a fixed width and offset, the text order is also the time order.
  static std::string at(int i) { return fmt::format("2026-03-01T10:{:02}:{:02}+01:00", i / 60, i % 60); }

  // Keeps the order of the answer, which the paging and search tests compare. A failed command
  // becomes a single "<error> ..." entry, so the mismatch prints the reason instead of the parser
  // throwing.
  static std::vector<std::string> ids(const TextAnswer& a) {
    std::vector<std::string> out;
    if (!a) return {"<error> " + a.error()};
    for (const auto& m : nlohmann::json::parse(*a)) out.push_back(m.at("id"));
    return out;
  }
  // Empty both when the read fails and when no row has this id.
  std::optional<core::MessageRecord> row(const std::string& id) {
    const std::vector<std::string> wanted{id};
    auto rows = store().get_messages_by_ids(wanted);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  // Opens a second connection to the database file the running store uses. Without a create flag a
  // wrong path fails here instead of quietly making a new empty database.
  std::optional<core::SqlConnection> raw() {
    auto c = core::SqlConnection::open((service().config().data_dir / "vantorile.db").string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c);
    if (!c) return std::nullopt;
    // The store may hold a lock at this moment; the timeout makes SQLite wait up to five seconds
    // for it instead of failing at once as busy.
    EXPECT_TRUE(c->execute_batch("PRAGMA busy_timeout = 5000;"));
    return std::move(*c);
  }
  // Replaces the stored payload with sealed bytes no key opens.
  void corrupt(const std::string& id) {
    auto c = raw();
    ASSERT_TRUE(c);
    // The id goes into the SQL text as it is, so it must not contain a quote. An UPDATE that
    // matches no row also succeeds, so the message has to be inserted first.
    ASSERT_TRUE(c->execute_batch(fmt::format(
        "UPDATE messages SET payload_json = 'ENC:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE id = '{}';",
        id)));
  }
};

// Limit and offset count back from the newest message, while each page itself reads oldest first.
// With 45 messages, limit 30 and offset 0 take m45 down to m16 and return them as m16 to m45;
// offset 30 leaves m01 to m15.
TEST_F(MessageCommands, PagesOfAConversationOfFortyFiveReadInTimeOrder) {
  add_session("sess_1", "device_a");
  add_session("sess_2", "device_a");
  for (int i = 1; i <= 45; ++i) {
    // The device's two conversations interleave; the by-device pages read them together.
    add_message(nth(i), i % 2 ? "sess_1" : "sess_2", "text", fmt::format(R"({{"text":"n{}"}})", i), "incoming", at(i));
  }
  // The other device's messages carry the same timestamps, so a query that forgot to filter by
  // device would mix them into the pages below.
  add_session("sess_3", "device_b");
  for (int i = 1; i <= 45; ++i) add_message("other" + nth(i), "sess_3", "text", R"({"text":"x"})", "incoming", at(i));
  // Both ends are included: range(16, 45) holds 30 ids.
  auto range = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(nth(i));
    return out;
  };
  struct Case {
    std::uint32_t limit, offset;
    std::vector<std::string> want;
  };
  // The edges are an offset equal to the total, which gives an empty page, a limit of 0, a limit
  // above the total, which gives everything, and offset 44 with limit 1, which leaves only the
  // oldest message.
  const Case cases[] = {
      {30, 0, range(16, 45)}, {30, 30, range(1, 15)}, {30, 45, {}}, {0, 0, {}},
      {50, 0, range(1, 45)},  {1, 44, {nth(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit={} offset={}", c.limit, c.offset));
    EXPECT_EQ(
        ids(call_text("list_messages_by_device", {{"deviceId", "device_a"}, {"limit", c.limit}, {"offset", c.offset}})),
        c.want);
  }
  // One conversation alone: the odd ones.
  EXPECT_EQ(ids(call_text("list_messages", {{"sessionId", "sess_1"}, {"limit", 3}, {"offset", 0}})),
            (std::vector<std::string>{nth(41), nth(43), nth(45)}));
  // The "?" stands in for a failed command and equals no expected answer, so an error cannot pass
  // as an empty list. An unknown conversation answers with an empty list too, not with an error.
  EXPECT_EQ(call_text("list_messages", {{"sessionId", "sess_1"}, {"limit", 0}, {"offset", 0}}).value_or("?"), "[]");
  EXPECT_EQ(call_text("list_messages", {{"sessionId", "nope"}, {"limit", 30}, {"offset", 0}}).value_or("?"), "[]");

  // The record's keys in their order, the payload as text.
  auto one = call_text("list_messages", {{"sessionId", "sess_1"}, {"limit", 1}, {"offset", 0}});
  ASSERT_TRUE(one) << one.error();
  // Compared as raw text because parsing would lose the key order. The payload stays a string with
  // escaped quotes and is not nested as an object.
  EXPECT_EQ(*one, R"([{"id":"m45","session_id":"sess_1","msg_type":"text","payload":"{\"text\":\"n45\"}",)"
                  R"("status":"received","created_at":"2026-03-01T10:00:45+01:00","direction":"incoming"}])");
}

// Conversation "s" does not exist, yet the errors speak only of the argument. A negative number, a
// fraction and an absent key each have their own wording, and the offending value is quoted in the
// first two.
TEST_F(MessageCommands, CountsThatAreNotUnsigned32BitAreRefused) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"sessionId", "s"}, {"limit", -1}, {"offset", 0}},
       "invalid args `limit` for command `list_messages`: invalid value: integer `-1`, expected u32"},
      {{{"sessionId", "s"}, {"limit", 1.5}, {"offset", 0}},
       "invalid args `limit` for command `list_messages`: invalid type: floating point `1.5`, expected u32"},
      {{{"sessionId", "s"}, {"limit", 30}},
       "invalid args `offset` for command `list_messages`: command list_messages missing required key offset"},
  };
  for (const auto& [args, error] : cases) {
    auto a = call_text("list_messages", args);
    ASSERT_FALSE(a) << args.dump();
    EXPECT_EQ(a.error(), error);
  }
}

// The query is compared with the payload's JSON text, keys included, and hits come back newest
// first. Folding case has to work for Cyrillic and accented letters, which SQLite's built-in LIKE
// does not do, as it folds ASCII only.
TEST_F(MessageCommands, SearchMatchesTheDecodedPayloadWhateverItsCase) {
  add_session("sess_1", "device_a");
  add_message("cyr", "sess_1", "text", R"({"text":"привет, мир"})", "incoming", at(1));
  add_message("acc", "sess_1", "text", R"({"text":"crème brûlée"})", "outgoing", at(2));
  add_message("file", "sess_1", "file", R"({"task_id":"t1","file_name":"Report.PDF","file_size":3})", "incoming",
              at(3));
  add_message("bad", "sess_1", "text", R"({"text":"gone"})", "incoming", at(4));
  add_message("new", "sess_1", "text", R"({"text":"newest"})", "incoming", at(5));
  // From here on the row no longer contains "text" or "gone": the "text" search skips it, and only
  // the corruption marker finds it.
  corrupt("bad");
  struct Case {
    std::string query;
    std::uint32_t limit;
    std::vector<std::string> want;
  };
  // In the "text" case the key name alone matches new, acc and cyr, at seconds 5, 2 and 1. The
  // file row is left out because nothing in its payload contains that word.
  const Case cases[] = {
      {"", 3, {"new", "bad", "file"}},  // every message matches: the newest first
      {"file_name", 20, {"file"}},      // key names are searched too
      {"text", 20, {"new", "acc", "cyr"}},
      {"ПРИВЕТ", 20, {"cyr"}},
      {"CRÈME BRÛLÉE", 20, {"acc"}},
      {"report.pdf", 20, {"file"}},
      {"__corrupted__", 20, {"bad"}},  // an unreadable payload reads as the marker
      {"gone", 20, {}},
      {"nothing like it", 20, {}},
      {"text", 0, {}},  // a limit of 0 asks for none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(call_text("search_messages", {{"query", c.query}, {"limit", c.limit}})), c.want);
  }
}

// Only incoming messages count, so a3 adds nothing and device_a starts at 2. A device whose count
// falls to zero disappears from the answer instead of being listed with 0.
TEST_F(MessageCommands, UnreadCountsFollowMarkReadAndANewerMessage) {
  add_session("sess_1", "device_a");
  add_session("sess_2", "device_b");
  add_message("a1", "sess_1", "text", R"({"text":"1"})", "incoming", at(1));
  add_message("a2", "sess_1", "text", R"({"text":"2"})", "incoming", at(2));
  add_message("a3", "sess_1", "text", R"({"text":"mine"})", "outgoing", at(3));
  add_message("b1", "sess_2", "text", R"({"text":"1"})", "incoming", at(1));
  // Turns the answer into a map by device, so the order of the list does not matter. A failed call
  // gives an empty map, which none of the expectations below accept.
  auto unread = [&] {
    auto a = call_value("list_unread");
    std::map<std::string, std::uint32_t> out;
    if (!a) return out;
    for (const auto& e : *a) out[e.at("device_id")] = e.at("count");
    return out;
  };
  using Counts = std::map<std::string, std::uint32_t>;
  EXPECT_EQ(unread(), (Counts{{"device_a", 2}, {"device_b", 1}}));
  EXPECT_EQ(call_text("mark_read", {{"peerDeviceId", "device_a"}}).value_or("?"), "null");
  EXPECT_EQ(unread(), (Counts{{"device_b", 1}}));
  // Older than the read mark: still read.
  add_message("a4", "sess_1", "text", R"({"text":"late"})", "incoming", "2020-01-01T00:00:00+00:00");
  // The row is inserted after mark_read, but its created_at decides, not the moment of insertion.
  EXPECT_EQ(unread(), (Counts{{"device_b", 1}}));
  // Dated far in the future so that it falls after the read mark whatever the clock says during
  // the run.
  add_message("a5", "sess_1", "text", R"({"text":"new"})", "incoming", "2999-01-01T00:00:00+00:00");
  EXPECT_EQ(unread(), (Counts{{"device_a", 1}, {"device_b", 1}}));
  // A device without conversations: nothing to change, no error.
  EXPECT_EQ(call_text("mark_read", {{"peerDeviceId", "device_nobody"}}).value_or("?"), "null");
}

// The list runs from the latest last message to the earliest. Deleting has to recompute the time
// and preview itself, because the test refreshes them only once, before the first deletion.
TEST_F(MessageCommands, DeletionRefreshesTheConversationAndAnEmptiedOneSortsLast) {
  EXPECT_EQ(call_text("list_sessions").value_or("?"), "[]");
  add_session("sess_1", "device_a");
  add_session("sess_2", "device_b");
  add_message("a1", "sess_1", "text", R"({"text":"first"})", "incoming", at(1));
  add_message("a2", "sess_1", "text", R"({"text":"second"})", "incoming", at(3));
  add_message("b1", "sess_2", "file", R"({"task_id":"t","file_name":"b.txt"})", "outgoing", at(2), "completed");
  ASSERT_TRUE(store().refresh_session_preview("sess_1"));
  ASSERT_TRUE(store().refresh_session_preview("sess_2"));
  // sess_1 leads with a2 at second 3, ahead of b1 at second 2. A file is previewed as its name in
  // square brackets.
  EXPECT_EQ(
      call_text("list_sessions").value_or("?"),
      fmt::format(
          R"([{{"id":"sess_1","peer_device_id":"device_a","last_message_at":"{}","last_message_preview":"second"}},)"
          R"({{"id":"sess_2","peer_device_id":"device_b","last_message_at":"{}","last_message_preview":"[b.txt]"}}])",
          at(3), at(2)));

  // With a2 gone, a1 at second 1 becomes the last message of sess_1, which therefore drops behind
  // sess_2 at second 2.
  EXPECT_EQ(call_text("delete_message", {{"messageId", "a2"}}).value_or("?"), "null");
  EXPECT_FALSE(row("a2"));
  EXPECT_EQ(
      call_text("list_sessions").value_or("?"),
      fmt::format(
          R"([{{"id":"sess_2","peer_device_id":"device_b","last_message_at":"{}","last_message_preview":"[b.txt]"}},)"
          R"({{"id":"sess_1","peer_device_id":"device_a","last_message_at":"{}","last_message_preview":"first"}}])",
          at(2), at(1)));
  // b1 was the only message of sess_2. The conversation stays in the list with null time and
  // preview, and a null time sorts after any real one.
  EXPECT_EQ(call_text("delete_message", {{"messageId", "b1"}}).value_or("?"), "null");
  EXPECT_EQ(
      call_text("list_sessions").value_or("?"),
      fmt::format(
          R"([{{"id":"sess_1","peer_device_id":"device_a","last_message_at":"{}","last_message_preview":"first"}},)"
          R"({{"id":"sess_2","peer_device_id":"device_b","last_message_at":null,"last_message_preview":null}}])",
          at(1)));
  // Deleting an unknown id is answered like a success and leaves the other rows in place.
  EXPECT_EQ(call_text("delete_message", {{"messageId", "no such message"}}).value_or("?"), "null");
  EXPECT_TRUE(row("a1"));
}

// Inserting the offer is enough to create the manifest and the child links; the two assertions
// before the deletion prove that, so their absence afterwards is the work of the command.
TEST_F(MessageCommands, DeletingAFolderOfferTakesItsManifestAndChildRows) {
  add_session("sess_1", "device_a");
  add_message("folder", "sess_1", "file",
              R"({"task_id":"t_folder","is_folder":true,"folder_name":"Album","file_name":"Album",)"
              R"("files":[{"task_id":"c1","relative_path":"a.jpg"},{"task_id":"c2","relative_path":"b.jpg"}]})",
              "incoming", at(1));
  ASSERT_TRUE(store().get_folder_manifest("t_folder").value_or(std::nullopt));
  ASSERT_EQ(store().get_folder_parent_task_id("c1").value_or(std::nullopt), "t_folder");
  EXPECT_EQ(call_text("delete_message", {{"messageId", "folder"}}).value_or("?"), "null");
  EXPECT_FALSE(row("folder"));
  // Unlike the checks before the deletion, the fallback here is a "?" value, so a failed read
  // differs from "nothing stored" and only a successful empty read passes.
  EXPECT_EQ(store().get_folder_manifest("t_folder").value_or(nlohmann::json("?")), std::nullopt);
  EXPECT_EQ(store().get_folder_parent_task_id("c1").value_or("?"), std::nullopt);
  EXPECT_EQ(store().get_folder_parent_task_id("c2").value_or("?"), std::nullopt);
}

// The checks run in order: the message must exist, then it must be outgoing, and only then is the
// session looked up. That is why "in" is refused for its direction although no session is live
// either.
TEST_F(MessageCommands, RecallWithoutALiveSessionChangesNothing) {
  add_session("sess_1", "device_a");
  add_message("out", "sess_1", "text", R"({"text":"secret"})", "outgoing", at(1), "sent");
  add_message("in", "sess_1", "text", R"({"text":"theirs"})", "incoming", at(2));
  ASSERT_TRUE(store().refresh_session_preview("sess_1"));
  const std::pair<std::string, std::string> cases[] = {
      {"out", "Session not ready"},
      {"in", "only outgoing messages can be recalled"},
      {"nope", "message not found"},
  };
  for (const auto& [id, error] : cases) {
    auto a = call_text("recall_message", {{"messageId", id}});
    ASSERT_FALSE(a) << id;
    EXPECT_EQ(a.error(), error);
  }
  EXPECT_EQ(row("out")->payload, R"({"text":"secret"})");
  EXPECT_EQ(row("out")->status, "sent");
  EXPECT_EQ(row("in")->status, "received");
  // The preview still comes from "in", the newer of the two messages, as it was refreshed before
  // the attempts.
  EXPECT_EQ(store().get_session_record("sess_1").value()->last_message_preview, "theirs");
}

// A non-empty text saved_path settles the answer alone. Otherwise an outgoing message tries its
// source_path, and last comes a lookup by saved_name or file_name in the receive folder. An
// incoming message's source_path is the peer's and is never consulted.
TEST_F(MessageCommands, FilePresenceFollowsTheRulesInOrder) {
  const fs::path recv = service().get_receive_dir();
  const fs::path mine = service().config().data_dir / "mine";
  fs::create_directories(recv);
  fs::create_directories(mine);
  // The temporary stream closes at the end of the statement, so the one-byte file is on disk
  // before the next line runs.
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  touch(recv / "here.txt");
  touch(recv / "saved as.txt");
  touch(mine / "source.txt");
  touch(service().config().data_dir / "x");  // what "../x" from the receive folder's parent would name
  fs::create_directories(recv / "Album");
  // The link itself exists but its target is never created, so a check that follows links must
  // report it as absent.
  fs::create_symlink(mine / "missing", mine / "dangling");
  add_session("sess_1", "device_a");
  // Gives the path as a quoted and escaped JSON string, which is why the payload patterns have no
  // quotes around their placeholder.
  auto s = [](const fs::path& p) { return nlohmann::json(p.string()).dump(); };

  struct Case {
    std::string name;
    std::string direction;
    std::string payload;
    bool exists;
    std::string warning;  // empty: none
  };
  // Several rows plant a tempting file that must not count. "saved_path gone" names here.txt,
  // which is in the receive folder, yet the answer is false because saved_path was already
  // decisive. "own file gone from its source" uses the same name without a saved_path and is
  // found. The {id} in the warnings is plain text here and is filled in by the loop.
  const Case cases[] = {
      {"saved_path there", "incoming", fmt::format(R"({{"saved_path":{}}})", s(recv / "here.txt")), true, ""},
      {"saved_path gone, same name in the receive folder", "incoming",
       fmt::format(R"({{"saved_path":{},"file_name":"here.txt"}})", s(mine / "deleted.txt")), false,
       "check_file_exists: saved_path missing on disk. message_id={id} saved_path=" + (mine / "deleted.txt").string()},
      {"own file at its source", "outgoing",
       fmt::format(R"({{"source_path":{},"file_name":"source.txt"}})", s(mine / "source.txt")), true, ""},
      {"empty saved_path is passed over", "outgoing",
       fmt::format(R"({{"saved_path":"","source_path":{}}})", s(mine / "source.txt")), true, ""},
      {"non-text saved_path counts as absent", "outgoing",
       fmt::format(R"({{"saved_path":7,"source_path":{}}})", s(mine / "source.txt")), true, ""},
      {"own file gone from its source, found by name", "outgoing",
       fmt::format(R"({{"source_path":{},"file_name":"here.txt"}})", s(mine / "moved.txt")), true, ""},
      {"dangling link", "outgoing",
       fmt::format(R"({{"source_path":{},"file_name":"nowhere.txt"}})", s(mine / "dangling")), false,
       "check_file_exists: fallback lookup failed."},
      {"received, by saved_name", "incoming", R"({"saved_name":"saved as.txt","file_name":"other.txt"})", true, ""},
      {"received folder", "incoming", R"({"file_name":"Album","is_folder":true})", true, ""},
      {"empty saved_name is not replaced", "incoming", R"({"saved_name":"","file_name":"here.txt"})", false,
       "check_file_exists: no saved_name / file_name in payload. message_id={id} payload="},
      {"the peer's source_path is not ours", "incoming",
       fmt::format(R"({{"source_path":{},"file_name":"absent.txt"}})", s(mine / "source.txt")), false,
       "check_file_exists: fallback lookup failed."},
      {"the peer's name may not leave the receive folder", "incoming",
       fmt::format(R"({{"source_path":{},"file_name":"../x"}})", s(mine / "source.txt")), false,
       "check_file_exists: no saved_name / file_name in payload."},
      {"nor name a path of its own", "incoming", fmt::format(R"({{"file_name":{}}})", s(mine / "source.txt")), false,
       "check_file_exists: no saved_name / file_name in payload."},
      {"payload not JSON", "incoming", "not json", false, "check_file_exists: no saved_name / file_name in payload."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before n++ in the next statement, so the first case is f0 at second 0 and every case
    // has its own row.
    const std::string id = fmt::format("f{}", n);
    add_message(id, "sess_1", "file", c.payload, c.direction, at(n++), "completed");
    // Created after the insert and once per case, so only the lines of this one command are
    // judged.
    test::LogCapture logs;
    EXPECT_EQ(call_text("check_file_exists", {{"messageId", id}}).value_or("?"), c.exists ? "true" : "false");
    std::vector<std::string> warnings;
    for (const auto& l : logs.lines()) {
      if (l.starts_with("[warning] [vantorile_desktop_lib::commands] check_file_exists")) warnings.push_back(l);
    }
    if (c.warning.empty()) {
      // The streamed front() is evaluated only when the expectation fails, and then the list has
      // at least one line.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      // Exactly one warning per missing file; stopping here on a mismatch also keeps warnings[0]
      // from reading an empty list.
      ASSERT_EQ(warnings.size(), 1u);
      std::string want = c.warning;
      // The 4 is the length of "{id}". Rows without the placeholder are searched for unchanged, as
      // a part of the line and not the whole.
      if (auto p = want.find("{id}"); p != std::string::npos) want.replace(p, 4, id);
      EXPECT_NE(warnings[0].find(want), std::string::npos) << warnings[0];
    }
  }

  // The fallback names every field it looked at.
  add_message("fb", "sess_1", "file", R"({"file_name":"absent.txt","saved_name":null})", "incoming", at(50));
  {
    // A null saved_name counts as absent and lets file_name through, unlike the empty string in
    // the table, which blocks it. The last field is logged in its JSON form, hence the quotes.
    test::LogCapture logs;
    EXPECT_EQ(call_text("check_file_exists", {{"messageId", "fb"}}).value_or("?"), "false");
    EXPECT_TRUE(logs.contains(fmt::format(
        "[warning] [vantorile_desktop_lib::commands] check_file_exists: fallback lookup failed. message_id=fb "
        "receive_dir={} file_name=absent.txt tried={} saved_path=(absent) source_path=(absent) saved_name=(absent) "
        "file_name_field=\"absent.txt\"",
        recv.string(), (recv / "absent.txt").string())));
  }

  // Unknown id, and an unreadable payload.
  {
    test::LogCapture logs;
    // An unknown id is answered with false and a warning, not with an error.
    EXPECT_EQ(call_text("check_file_exists", {{"messageId", "nope"}}).value_or("?"), "false");
    EXPECT_TRUE(
        logs.contains("[warning] [vantorile_desktop_lib::commands] check_file_exists: no DB row for message_id=nope"));
  }
  add_message("bad", "sess_1", "file", R"({"file_name":"here.txt"})", "incoming", at(51));
  corrupt("bad");
  {
    test::LogCapture logs;
    // here.txt does exist, but the damaged payload is read as the marker object, which has no name
    // to look up.
    EXPECT_EQ(call_text("check_file_exists", {{"messageId", "bad"}}).value_or("?"), "false");
    EXPECT_TRUE(logs.contains(
        R"(check_file_exists: no saved_name / file_name in payload. message_id=bad payload={"__corrupted__":true})"));
  }

  // The lookup by name uses the receive folder now in use.
  add_message("moved", "sess_1", "file", R"({"file_name":"here.txt"})", "incoming", at(52));
  EXPECT_EQ(call_text("check_file_exists", {{"messageId", "moved"}}).value_or("?"), "true");
  // The same row flips from true to false although here.txt was not touched, since only the folder
  // being searched has changed.
  ASSERT_TRUE(call_text("set_receive_dir", {{"dir", (service().config().data_dir / "elsewhere").string()}}));
  EXPECT_EQ(call_text("check_file_exists", {{"messageId", "moved"}}).value_or("?"), "false");
}

TEST_F(MessageCommands, VersionIsTheProductVersion) {
  // The inner quotes belong to the expected text because the answer is JSON, not a bare string.
  EXPECT_EQ(call_text("get_app_version").value_or("?"), R"("0.7.3")");
}

// The level filters only the log line, never the answer: both calls return null.
TEST_F(MessageCommands, UiLogWritesNothingAboveInfoAndStillAnswers) {
  test::LogCapture logs;
  core::log::set_level(spdlog::level::warn);
  EXPECT_EQ(call_text("ui_log", {{"tag", "quiet"}, {"payload", {{"a", 1}}}}).value_or("?"), "null");
  // Info has to be let through again before the second call, or its line would be dropped like the
  // first.
  core::log::set_level(spdlog::level::info);
  EXPECT_EQ(call_text("ui_log", {{"tag", "loud"}, {"payload", {{"a", {{"b", nullptr}}}}}}).value_or("?"), "null");
  EXPECT_EQ(logs.count("[ui:quiet]"), 0u);
  EXPECT_EQ(logs.count(R"([info] [vantorile_desktop_lib::commands] [ui:loud] {"a":{"b":null}})"), 1u);
  // A missing payload is refused outright and not logged as null.
  auto refused = call_text("ui_log", {{"tag", "t"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `payload` for command `ui_log`: command ui_log missing required key payload");
}

}  // namespace
}  // namespace vantorile::desktop::commands
