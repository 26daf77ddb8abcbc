// The favorites commands through the dispatcher, against a real store and the service's own data
// folder, with fixture messages.

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/test_files.hpp"

namespace vantorile::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandsFixture;

// Creates the parent folders first, because ofstream does not. The temporary stream closes at the
// end of its statement, so the content is written out before the caller goes on.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using test::read_all;

// Counts direct entries without descending. A folder that does not exist counts as 0, so tests can
// ask before any copy was made.
std::size_t entries_in(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Version 4 shows in the 4 that opens the third group, the variant in the 8, 9, a or b that opens
// the fourth.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// The fraction is absent or has exactly 3, 6 or 9 digits, and the offset must be numeric: a
// trailing Z does not match.
const std::regex kLocalTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d$)");

class FavoriteCommands : public CommandsFixture {
 protected:
  // The base SetUp comes first because store() is used right after it. The session points to
  // device_peer, which has both a name and a nickname, so the tests can tell that favorites show
  // "Alice" and not "Peer PC".
  void SetUp() override {
    CommandsFixture::SetUp();
    ASSERT_TRUE(
        store().upsert_session(core::SessionRecord{"sess_1", "device_peer", std::nullopt, std::nullopt, false}));
    core::DeviceUpsert d;
    d.id = "device_peer";
    d.name = "Peer PC";
    d.platform = "windows";
    d.ip = "10.0.0.2";
    d.port = 42425;
    d.fingerprint = "ab";
    d.nickname = "Alice";
    ASSERT_TRUE(store().upsert_device(d));
  }

  fs::path data() { return service().config().data_dir; }
  fs::path favorites_dir() { return data() / "favorites"; }
  fs::path receive_dir() { return service().storage_paths()->receive_dir_path(); }

  // The payload is stored as JSON text. Messages are outgoing unless told otherwise, which decides
  // where their file is looked for, and they share one created_at unless a test needs an order.
  void add_message(const std::string& id, const std::string& type, const json& payload,
                   const std::string& direction = "outgoing", const std::string& session = "sess_1",
                   const std::string& created_at = "2026-01-01T10:00:00+01:00") {
    core::MessageRecord m{id, session, type, payload.dump(), "completed", created_at, direction};
    auto r = store().insert_message(test::new_message(m));
    ASSERT_TRUE(r) << r.error().display();
  }

  // The id a successful add answers (a JSON text), or "<error: …>".
  std::string add(const std::string& message_id, const std::string& session = "sess_1") {
    // An error turns into text in angle brackets, so a test can compare it directly and it can't
    // pass for a UUID.
    auto a = call_value("add_to_favorites", {{"sessionId", session}, {"messageId", message_id}});
    if (!a) return "<error: " + a.error() + ">";
    return a->is_string() ? a->get<std::string>() : "<not a text: " + a->dump() + ">";
  }
  // The same for an answer in text form: it is JSON, so parsing removes the quotes around the id.
  std::string added_id(const TextAnswer& a) {
    if (!a) return "<error: " + a.error() + ">";
    return json::parse(*a).get<std::string>();
  }

  // A failed call is reported here and gives an empty array, so the caller's loops still run.
  json list(std::uint32_t limit = 200) {
    auto a = call_text("list_favorites", {{"limit", limit}, {"offset", 0}});
    EXPECT_TRUE(a) << a.error();
    return a ? json::parse(*a) : json::array();
  }
  // Reads the list again on each call, so the result shows the state after the latest command. An
  // unknown id records a failure and gives an empty object, on which the caller's at() then
  // throws.
  json favorite(const std::string& id) {
    for (const auto& f : list(1000)) {
      if (f.at("id") == id) return f;
    }
    ADD_FAILURE() << "no favorite " << id;
    return json::object();
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& f : list()) out.push_back(f.at("id"));
    return out;
  }
};

TEST_F(FavoriteCommands, RecordsHaveEveryKeyInColumnOrder) {
  // 95 letters and 7 two-byte characters make 102 scalar values in 109 bytes. The preview keeps 95
  // + 5 = 100 values, which are 105 bytes; a cut at 100 bytes would split the third "é".
  add_message("t1", "text", {{"text", std::string(95, 'a') + "ééééééé"}}, "incoming");
  const std::string id = add("t1");
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;

  auto a = call_text("list_favorites", {{"limit", 200}, {"offset", 0}});
  ASSERT_TRUE(a) << a.error();
  const std::string preview = std::string(95, 'a') + "ééééé";  // 100 scalar values, not bytes
  const json f = json::parse(*a).at(0);
  // The raw answer is compared, since `json` sorts keys when parsing and would hide their order.
  // The time can't be predicted, so it is copied from the answer and its form is checked
  // separately below. A text favorite has no path, yet file_exists is true.
  const std::string expected = "[{\"id\":\"" + id +
                               R"(","message_id":"t1","session_id":"sess_1","peer_device_id":"device_peer",)"
                               R"("msg_type":"text","content_preview":")" +
                               preview + R"(","favorited_at":")" + f.at("favorited_at").get<std::string>() +
                               R"(","file_path":null,"peer_device_name":"Alice","name":null,"use_count":0,)"
                               R"("last_used_at":null,"is_pinned":false,"tags":null,"target_device_id":null,)"
                               R"("target_device_name":null,"file_exists":true}])";
  EXPECT_EQ(*a, expected);
  EXPECT_TRUE(std::regex_match(f.at("favorited_at").get<std::string>(), kLocalTime)) << f.at("favorited_at");

  // last_used_at is null until a use is recorded, so its format can be checked only after this
  // call.
  ASSERT_TRUE(call_text("record_favorite_use", {{"id", id}, {"targetDeviceId", "dev_t"}, {"targetDeviceName", "T"}}));
  EXPECT_TRUE(std::regex_match(favorite(id).at("last_used_at").get<std::string>(), kLocalTime));
  // An error becomes "?", which equals none of the expected answers.
  EXPECT_EQ(call_text("is_favorited", {{"messageId", "t1"}}).value_or("?"), "true");
}

TEST_F(FavoriteCommands, CopiesOfFileMessagesTakeFreeNames) {
  struct Case {
    std::string message_id, name, expected_copy;
  };
  // The counter goes before the extension and rises until a name is free: report.pdf,
  // report_1.pdf, report_2.pdf. Without an extension it goes at the end, as in notes_1.
  const std::vector<Case> cases = {
      {"r1", "report.pdf", "report.pdf"}, {"r2", "report.pdf", "report_1.pdf"}, {"r3", "report.pdf", "report_2.pdf"},
      {"n1", "notes", "notes"},           {"n2", "notes", "notes_1"},
  };
  for (const auto& c : cases) {
    // Each source has a folder of its own, so equal names meet only in the favorites folder.
    const fs::path source = data() / "mine" / c.message_id / c.name;
    write_file(source, "content of " + c.message_id);
    add_message(c.message_id, "file", {{"file_name", c.name}, {"source_path", source.string()}});
  }
  // Added one after the other, because each expected name depends on the copies already there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id);
    const std::string id = add(c.message_id);
    const json f = favorite(id);
    EXPECT_EQ(f.at("file_path"), (favorites_dir() / c.expected_copy).string());
    // The preview keeps the name from the message even when the copy had to take another.
    EXPECT_EQ(f.at("content_preview"), c.name);
    EXPECT_EQ(read_all(favorites_dir() / c.expected_copy), "content of " + c.message_id);
  }
  EXPECT_EQ(entries_in(favorites_dir()), cases.size());
}

TEST_F(FavoriteCommands, IncomingFileIsTheOneSavedHere) {
  // Beside the file that was saved lies an older file of the offered name.
  const fs::path other_folder = data() / "picked target";
  // Every file has different content, so reading a copy tells which file it was made from.
  write_file(receive_dir() / "report.pdf", "older report");
  write_file(receive_dir() / "report (1).pdf", "received report");
  write_file(other_folder / "report.pdf", "received elsewhere");
  write_file(receive_dir() / "plain.txt", "plain");
  // This file exists at the very path that incoming messages below give as source_path. That path
  // belongs to the sender's side; if it were followed here, the copy would hold this content.
  write_file(data() / "private" / "secret.txt", "not the peer's");
  const std::string peer_source = (data() / "private" / "secret.txt").string();

  struct Case {
    std::string id;
    json payload;
    std::optional<std::string> copied;  // content of the copy; none: no file
  };
  // The expected search for an incoming file: saved_path, then saved_name in the receive folder,
  // and the offered file_name only when nothing saved is recorded. In "saved_name_gone", "report
  // (2).pdf" does not exist, so the favorite has no file although report.pdf lies there.
  const std::vector<Case> cases = {
      {"saved_path",
       {{"file_name", "report.pdf"},
        {"saved_name", "report (1).pdf"},
        {"saved_path", (receive_dir() / "report (1).pdf").string()},
        {"source_path", peer_source}},
       "received report"},
      {"other_folder",
       {{"file_name", "report.pdf"},
        {"saved_name", "report.pdf"},
        {"saved_path", (other_folder / "report.pdf").string()}},
       "received elsewhere"},
      // The saved path is gone (the folder was moved): the saved name in the receive folder.
      {"saved_name",
       {{"file_name", "report.pdf"},
        {"saved_name", "report (1).pdf"},
        {"saved_path", (data() / "moved" / "report (1).pdf").string()}},
       "received report"},
      // Saved under another name that is gone: never the older file of the offered name.
      {"saved_name_gone", {{"file_name", "report.pdf"}, {"saved_name", "report (2).pdf"}}, std::nullopt},
      // Nothing saved recorded: the offered name's last component in the receive folder.
      {"offered_name", {{"file_name", "sub/dir/plain.txt"}, {"source_path", peer_source}}, "plain"},
      {"peer_source_only", {{"file_name", "secret.txt"}, {"source_path", peer_source}}, std::nullopt},
  };
  for (const auto& c : cases) add_message(c.id, "file", c.payload, "incoming");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json f = favorite(add(c.id));
    if (c.copied) {
      // Stops before the conversion below, which would throw on null.
      ASSERT_TRUE(f.at("file_path").is_string());
      const fs::path copy = f.at("file_path").get<std::string>();
      // Only folder and content are checked, not the name: "report (1).pdf" is copied for two of
      // the cases, so the second copy needs another name.
      EXPECT_EQ(copy.parent_path(), favorites_dir());
      EXPECT_EQ(read_all(copy), *c.copied);
    } else {
      EXPECT_TRUE(f.at("file_path").is_null());
    }
  }
  // The older file of the same name is left as it was.
  EXPECT_EQ(read_all(receive_dir() / "report.pdf"), "older report");
}

TEST_F(FavoriteCommands, OneMessageIsOneFavoriteWhateverTheCalls) {
  const fs::path source = data() / "mine" / "a.txt";
  write_file(source, "a");
  add_message("o1", "file", {{"file_name", "a.txt"}, {"source_path", source.string()}});
  const std::string first = add("o1");
  // A second add answers the id of the existing favorite and makes no second copy.
  EXPECT_EQ(add("o1"), first);
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(entries_in(favorites_dir()), 1u);

  // Two calls at once.
  add_message("o2", "file", {{"file_name", "a.txt"}, {"source_path", source.string()}});
  // Both calls run on their own and may overlap, so the check for an existing favorite and the
  // insert must act as one step for this to hold.
  auto p1 = std::make_shared<std::promise<TextAnswer>>();
  auto p2 = std::make_shared<std::promise<TextAnswer>>();
  const json args = {{"sessionId", "sess_1"}, {"messageId", "o2"}};
  dispatch_text("add_to_favorites", args, state(), [p1](TextAnswer a) { p1->set_value(std::move(a)); });
  dispatch_text("add_to_favorites", args, state(), [p2](TextAnswer a) { p2->set_value(std::move(a)); });
  // Taking the futures after dispatching is fine: a promise keeps a value that was set earlier.
  auto f1 = p1->get_future();
  auto f2 = p2->get_future();
  ASSERT_EQ(f1.wait_for(testing::kAnswerLimit), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(testing::kAnswerLimit), std::future_status::ready);
  const std::string id1 = added_id(f1.get());
  // Either call may be the one that inserts; the other has to answer the same id.
  EXPECT_EQ(added_id(f2.get()), id1);
  EXPECT_EQ(favorite(id1).at("message_id"), "o2");
  EXPECT_EQ(list().size(), 2u);
  // The copy for o1 plus one for o2. A third entry would be a copy left behind by the call that
  // came second.
  EXPECT_EQ(entries_in(favorites_dir()), 2u);
}

TEST_F(FavoriteCommands, OnlyTheNewest500OfAConversationAreFound) {
  ASSERT_TRUE(
      store().upsert_session(core::SessionRecord{"sess_big", "device_peer", std::nullopt, std::nullopt, false}));
  // One message per second, from b0 at 10:00:00 to b500 at 10:08:20. The newest 500 are therefore
  // b1 to b500, and b0 is the one left out.
  for (int i = 0; i < 501; ++i) {
    add_message(fmt::format("b{}", i), "text", {{"text", "x"}}, "incoming", "sess_big",
                fmt::format("2026-01-01T10:{:02}:{:02}+01:00", i / 60, i % 60));
  }
  // A message beyond the limit gets the same error as an id that was never stored.
  EXPECT_EQ(add("b0", "sess_big"), "<error: Task not found: b0>");
  EXPECT_TRUE(std::regex_match(add("b1", "sess_big"), kUuidV4));
  EXPECT_EQ(add("nothing", "sess_big"), "<error: Task not found: nothing>");
}

TEST_F(FavoriteCommands, MissingFileIsRecordedWithoutPathAndOnlyFileKindIsRechecked) {
  test::LogCapture logs;
  // An outgoing message whose source is missing, and below it an incoming image without a file.
  // Both are still accepted as favorites.
  add_message("gone", "file", {{"file_name", "gone.bin"}, {"source_path", (data() / "gone.bin").string()}});
  add_message("img", "image", {{"file_name", "missing.png"}}, "incoming");
  const std::string gone = add("gone");
  const std::string img = add("img");
  EXPECT_TRUE(favorite(gone).at("file_path").is_null());
  // A new favorite starts with file_exists true even when no file was found; the value changes
  // only with the status check below.
  EXPECT_TRUE(favorite(gone).at("file_exists").get<bool>());
  EXPECT_EQ(favorite(img).at("content_preview"), "missing.png");
  // The warning names the path in the receive folder, not the message's source_path.
  EXPECT_TRUE(logs.contains("[warning] [vantorile_service::api] Favorite file not found: " +
                            (receive_dir() / "gone.bin").string()));

  // The check updates the stored rows and answers null. Of two favorites without a file, the one
  // of type "file" turns false and the image keeps true.
  EXPECT_EQ(call_text("check_favorites_status").value_or("?"), "null");
  EXPECT_FALSE(favorite(gone).at("file_exists").get<bool>());
  EXPECT_TRUE(favorite(img).at("file_exists").get<bool>());
}

TEST_F(FavoriteCommands, FolderMessageIsKeptByItsPath) {
  const fs::path album = receive_dir() / "Album";
  write_file(album / "1.jpg", "1");
  add_message("fo", "file", {{"file_name", "Album"}, {"is_folder", true}, {"saved_path", album.string()}}, "incoming");
  const std::string id = add("fo");
  // A folder is not copied: the favorite points at the received folder itself and the favorites
  // folder stays empty. Removing the favorite must therefore leave the folder and its content in
  // place.
  EXPECT_EQ(favorite(id).at("file_path"), album.string());
  EXPECT_EQ(entries_in(favorites_dir()), 0u);
  EXPECT_EQ(call_text("remove_from_favorites", {{"messageId", "fo"}}).value_or("?"), "null");
  EXPECT_TRUE(fs::exists(album / "1.jpg"));
  EXPECT_TRUE(list().empty());
}

TEST_F(FavoriteCommands, GroupOfMessages) {
  // The messages differ in kind, direction and time, so each entry of the group's preview can be
  // told apart.
  add_message("a", "text", {{"text", "hello"}}, "incoming", "sess_1", "2026-01-01T10:00:00+01:00");
  add_message("b", "file", {{"file_name", "d"}, {"is_folder", true}, {"source_path", "/s/d"}}, "outgoing", "sess_1",
              "2026-01-01T10:00:01+01:00");
  add_message("c", "file", {{"file_name", "f.txt"}, {"is_folder", false}}, "outgoing", "sess_1",
              "2026-01-01T10:00:02+01:00");
  auto a = call_text("add_group_favorite", {{"messageIds", {"a", "b", "missing", "c"}}, {"sessionId", "sess_1"}});
  const std::string id = added_id(a);
  const json f = favorite(id);
  // The group's message_id is the requested ids joined by commas, in the order given and with the
  // unknown one included. The preview, in contrast, has entries for the three messages that were
  // found.
  EXPECT_EQ(f.at("message_id"), "a,b,missing,c");
  EXPECT_EQ(f.at("msg_type"), "group");
  EXPECT_EQ(f.at("peer_device_name"), "Alice");
  EXPECT_TRUE(f.at("file_path").is_null());
  // Entries in whatever order the store yields them, each with its keys in ascending byte order.
  const std::string preview = f.at("content_preview");
  EXPECT_EQ(json::parse(preview).size(), 3u);
  // "content" is the text of a text message and the file name of a file message. is_folder appears
  // when true and is left out when false, as for f.txt; source_path appears when the payload has
  // one.
  for (const std::string entry :
       {R"({"content":"hello","created_at":"2026-01-01T10:00:00+01:00","direction":"incoming","msg_type":"text"})",
        R"({"content":"d","created_at":"2026-01-01T10:00:01+01:00","direction":"outgoing","file_name":"d",)"
        R"("is_folder":true,"msg_type":"file","source_path":"/s/d"})",
        R"({"content":"f.txt","created_at":"2026-01-01T10:00:02+01:00","direction":"outgoing",)"
        R"("file_name":"f.txt","msg_type":"file"})"}) {
    EXPECT_NE(preview.find(entry), std::string::npos) << entry << "\nin " << preview;
  }
  // A group is known by its whole joined id. A member's id alone neither counts as favorited nor
  // removes the group, though the removal call still succeeds.
  EXPECT_EQ(call_text("is_favorited", {{"messageId", "b"}}).value_or("?"), "false");
  EXPECT_EQ(call_text("is_favorited", {{"messageId", "a,b,missing,c"}}).value_or("?"), "true");
  EXPECT_EQ(call_text("remove_from_favorites", {{"messageId", "b"}}).value_or("?"), "null");
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(call_text("remove_from_favorites", {{"messageId", "a,b,missing,c"}}).value_or("?"), "null");
  EXPECT_TRUE(list().empty());
}

TEST_F(FavoriteCommands, PickedFilesNotesAndBundles) {
  struct Case {
    json paths;
    json name;
    std::string msg_type;
    json preview, file_path, stored_name;
  };
  // One path gives type "file", the path as it was passed and its last component as preview; a
  // trailing slash is ignored for the preview but kept in the path. Several give a "bundle" with
  // the paths as JSON text and, unless named, a name made from their count. The empty list mixes
  // both: it is not more than one, so "file", and not exactly one, so "[]" and a counted name.
  const std::vector<Case> cases = {
      {{"/home/u/a.txt"}, nullptr, "file", "a.txt", "/home/u/a.txt", nullptr},
      {{"/home/u/dir/"}, "mine", "file", "dir", "/home/u/dir/", "mine"},
      {{"/x/a", "/x/b.txt", "/x/c"}, nullptr, "bundle", "a, b.txt, c", R"(["/x/a","/x/b.txt","/x/c"])", "3个文件"},
      {{"/x/a", "/x/b"}, "two", "bundle", "a, b", R"(["/x/a","/x/b"])", "two"},
      {json::array(), nullptr, "file", "", "[]", "0个文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.dump());
    const json f = favorite(added_id(call_text("add_file_favorite", {{"filePaths", c.paths}, {"name", c.name}})));
    EXPECT_EQ(f.at("msg_type"), c.msg_type);
    EXPECT_EQ(f.at("content_preview"), c.preview);
    EXPECT_EQ(f.at("file_path"), c.file_path);
    EXPECT_EQ(f.at("name"), c.stored_name);
    // No message stands behind these favorites, so a message_id is made up: "fav_", four
    // characters, then a UUID. For the same reason session and peer are empty strings and the
    // device name is null.
    EXPECT_TRUE(f.at("message_id").get<std::string>().starts_with("fav_"));
    EXPECT_TRUE(std::regex_match(f.at("message_id").get<std::string>().substr(4), kUuidV4));
    EXPECT_EQ(f.at("session_id"), "");
    EXPECT_EQ(f.at("peer_device_id"), "");
    EXPECT_TRUE(f.at("peer_device_name").is_null());
  }
  // The name key may be left out.
  const json note = favorite(added_id(call_text("add_text_favorite", {{"text", ""}})));
  EXPECT_EQ(note.at("msg_type"), "text");
  EXPECT_EQ(note.at("content_preview"), "");
  EXPECT_TRUE(note.at("name").is_null());
  // Longer than the 100 characters at which a message's preview is cut: a note is kept whole,
  // since this field is where its text is read back from.
  const std::string long_text(300, 'q');
  EXPECT_EQ(
      favorite(added_id(call_text("add_text_favorite", {{"text", long_text}, {"name", "n"}}))).at("content_preview"),
      long_text);
}

TEST_F(FavoriteCommands, UseRenameAndPin) {
  const std::string id = added_id(call_text("add_text_favorite", {{"text", "t"}}));
  ASSERT_EQ(call_text("record_favorite_use", {{"id", id}, {"targetDeviceId", "dev_1"}, {"targetDeviceName", "One"}})
                .value_or("?"),
            "null");
  // A use without a target device still counts, but the target recorded by the first use stays:
  // use_count is 2 and the device remains dev_1.
  ASSERT_EQ(call_text("record_favorite_use", {{"id", id}, {"targetDeviceId", nullptr}}).value_or("?"), "null");
  json f = favorite(id);
  EXPECT_EQ(f.at("use_count"), 2);
  EXPECT_EQ(f.at("target_device_id"), "dev_1");
  EXPECT_EQ(f.at("target_device_name"), "One");

  EXPECT_EQ(call_text("rename_favorite", {{"id", id}, {"name", ""}}).value_or("?"), "null");
  // An empty name is stored as an empty string, which differs from the null of a favorite without
  // a name.
  EXPECT_EQ(favorite(id).at("name"), "");
  EXPECT_EQ(call_text("pin_favorite", {{"id", id}, {"pinned", true}}).value_or("?"), "null");
  EXPECT_TRUE(favorite(id).at("is_pinned").get<bool>());
  // Ids naming no row change nothing and succeed.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, json>>{{"rename_favorite", {{"id", "nope"}, {"name", "x"}}},
                                                 {"pin_favorite", {{"id", "nope"}, {"pinned", false}}},
                                                 {"record_favorite_use", {{"id", "nope"}}},
                                                 {"remove_from_favorites", {{"messageId", "nope"}}}}) {
    EXPECT_EQ(call_text(name, args).value_or("?"), "null") << name;
  }
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(FavoriteCommands, ListingOrder) {
  // Taken once, so all ages below are measured from the same moment.
  const auto now = std::chrono::system_clock::now();
  auto ago = [&](std::chrono::minutes m) { return core::rfc3339_local(now - m); };
  // Rows go straight into the store because the commands stamp the times themselves. ASSERT_TRUE
  // needs a function that returns void, and a failure here leaves the lambda, not the test.
  auto row = [&](std::string id, std::string favorited_at, std::optional<std::string> last_used, bool pinned) {
    core::FavoriteRecord r;
    r.id = id;
    r.message_id = "fav_" + id;
    r.msg_type = "text";
    r.favorited_at = std::move(favorited_at);
    r.last_used_at = std::move(last_used);
    r.is_pinned = pinned;
    ASSERT_TRUE(store().add_favorite(r));
  };
  // 60 * 24 * 400 minutes are 400 days: a pinned favorite comes first however old it is.
  row("old_pinned", ago(std::chrono::minutes(60 * 24 * 400)), std::nullopt, true);
  row("new_unpinned", ago(std::chrono::minutes(0)), std::nullopt, false);
  row("used_a_minute_ago", ago(std::chrono::minutes(600)), ago(std::chrono::minutes(1)), false);
  row("created_two_minutes_ago", ago(std::chrono::minutes(2)), std::nullopt, false);
  // Unpinned rows go by last use or, without one, by creation, latest first: 0 minutes, then 1,
  // then 2. used_a_minute_ago was created 600 minutes ago, so sorting by creation alone would put
  // it last.
  EXPECT_EQ(listed_ids(),
            (std::vector<std::string>{"old_pinned", "new_unpinned", "used_a_minute_ago", "created_two_minutes_ago"}));
  // A use now lifts a favorite above every unpinned one.
  ASSERT_TRUE(call_text("record_favorite_use", {{"id", "created_two_minutes_ago"}}));
  EXPECT_EQ(listed_ids(),
            (std::vector<std::string>{"old_pinned", "created_two_minutes_ago", "new_unpinned", "used_a_minute_ago"}));
  // The offset counts in the listed order: skipping one row passes over old_pinned, and the page
  // starts with the row just used.
  auto page = call_text("list_favorites", {{"limit", 2}, {"offset", 1}});
  ASSERT_TRUE(page);
  EXPECT_EQ(json::parse(*page).size(), 2u);
  EXPECT_EQ(json::parse(*page).at(0).at("id"), "created_two_minutes_ago");
}

TEST_F(FavoriteCommands, RemovalDeletesOnlyAMessageFavoritesOwnCopy) {
  const fs::path mine = data() / "mine" / "r.pdf";
  write_file(mine, "r");
  add_message("o1", "file", {{"file_name", "r.pdf"}, {"source_path", mine.string()}});
  const std::string msg_fav = add("o1");
  // The path of the copy made in the favorites folder, noted now because the row is gone by the
  // time it is checked.
  const fs::path copy = favorite(msg_fav).at("file_path").get<std::string>();
  const std::string picked = added_id(call_text("add_file_favorite", {{"filePaths", {mine.string()}}}));
  // Even a picked file that lies in the favorites folder is the user's.
  const std::string picked_copy = added_id(call_text("add_file_favorite", {{"filePaths", {copy.string()}}}));

  // The picked favorites go first, while o1 is still a favorite. Both files must survive this,
  // including the copy that one of them pointed at.
  ASSERT_TRUE(call_text("remove_from_favorites", {{"messageId", favorite(picked).at("message_id")}}));
  ASSERT_TRUE(call_text("remove_from_favorites", {{"messageId", favorite(picked_copy).at("message_id")}}));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(copy));
  // Now the copy goes, since it was made for this message; the file it was made from stays.
  ASSERT_TRUE(call_text("remove_from_favorites", {{"messageId", "o1"}}));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(list().empty());
}

TEST_F(FavoriteCommands, ArgumentErrorsComeBeforeAnyWork) {
  add_message("t1", "text", {{"text", "x"}}, "incoming");
  struct Case {
    std::string command;
    json args;
    std::string expected_prefix;
  };
  // Each case has one unusable argument: a negative or fractional limit, a text where a list or
  // boolean is needed, a number as a name, a missing key, a list with one wrong element. A single
  // text is not taken as a list of one.
  const std::vector<Case> cases = {
      {"list_favorites", {{"limit", -1}, {"offset", 0}}, "invalid args `limit` for command `list_favorites`: "},
      {"list_favorites", {{"limit", 1.5}, {"offset", 0}}, "invalid args `limit` for command `list_favorites`: "},
      {"pin_favorite", {{"id", "x"}, {"pinned", "yes"}}, "invalid args `pinned` for command `pin_favorite`: "},
      {"add_group_favorite",
       {{"messageIds", "t1"}, {"sessionId", "sess_1"}},
       "invalid args `messageIds` for command `add_group_favorite`: "},
      {"add_text_favorite", {{"text", "x"}, {"name", 5}}, "invalid args `name` for command `add_text_favorite`: "},
      {"add_to_favorites", {{"sessionId", "sess_1"}}, "invalid args `messageId` for command `add_to_favorites`: "},
      {"add_file_favorite", {{"filePaths", {"/a", 1}}}, "invalid args `filePaths` for command `add_file_favorite`: "},
  };
  for (const auto& c : cases) {
    auto a = call_text(c.command, c.args);
    ASSERT_FALSE(a) << c.command << " " << c.args.dump();
    // Only the beginning is compared, up to the command's name; the reason that follows is not
    // fixed here.
    EXPECT_TRUE(a.error().starts_with(c.expected_prefix)) << a.error();
  }
  // None of the refused calls has stored a row.
  EXPECT_TRUE(list().empty());
}

}  // namespace
}  // namespace vantorile::desktop::commands
