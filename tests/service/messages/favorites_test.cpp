/*
 * Exercises favorites against a store and files on disk: marking messages, loose files, texts and
 * groups as favorites, copying message files into the favorites folder, removing favorites and
 * rechecking them. A test usually puts files and message rows in place first, then calls the
 * function under test and reads back the stored record, the copied content or the number of
 * entries in the folder. The fixture supplies a session with a known peer and two folders; the
 * last test goes through a service object, which brings its own folders.
 */
#include "service/messages/favorites.hpp"

#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/service/store_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_files.hpp"

namespace vantorile::service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the content is written out when the function returns.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using test::read_all;

// Counts direct entries, so a folder counts as one however much it holds. A folder that does not
// exist counts as 0, since directory_iterator would throw on it.
std::size_t entries_in(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Test base with one session, sess_1, whose peer device_peer has both a name and a nickname. SetUp
// creates the receive folder but leaves the favorites folder to the code under test.
class Favorites : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_session("sess_1", "device_peer");
    core::DeviceUpsert d;
    d.id = "device_peer";
    d.name = "Peer PC";
    d.platform = "windows";
    d.ip = "10.0.0.2";
    d.port = 42425;
    d.fingerprint = "ab";
    // Set next to the name so that the tests can tell which one a favorite carries: they expect
    // Alice, not Peer PC.
    d.nickname = "Alice";
    ASSERT_TRUE(db().upsert_device(d));
    fs::create_directories(recv_);
  }

  FavoritesEnv env() const { return FavoritesEnv{db(), favorites_dir_, recv_}; }

  // Reads the record afresh from the store, so a caller sees changes made since its last call. It
  // searches up to 1000 rows by favorite id. An unknown id records a failure and returns an empty
  // record, because fatal assertions need a function that returns void.
  core::FavoriteRecord favorite(const std::string& id) const {
    auto all = db().list_favorites(1000, 0);
    EXPECT_TRUE(all);
    for (const auto& f : *all) {
      if (f.id == id) return f;
    }
    ADD_FAILURE() << "no favorite " << id;
    return {};
  }

  std::size_t favorite_count() const { return db().list_favorites(1000, 0).value().size(); }

  fs::path recv_ = root() / "recv";
  fs::path favorites_dir_ = root() / "data" / "favorites";
};

// The message type picks the payload field: text and voice use text, the three file-like types use
// file_name, and system gives no preview even with both present. The cut is at 100, so 150 letters
// become 100 while a text of just 100 stays whole. A wrong value type or broken JSON gives
// nullopt.
TEST_F(Favorites, ContentPreview) {
  const std::string long_text(150, 'x');
  EXPECT_EQ(favorite_content_preview("text", json{{"text", long_text}}.dump()), std::string(100, 'x'));
  EXPECT_EQ(favorite_content_preview("voice", R"({"text":"short"})"), "short");
  EXPECT_EQ(favorite_content_preview("text", json{{"text", std::string(100, 'y')}}.dump()), std::string(100, 'y'));
  EXPECT_EQ(favorite_content_preview("text", R"({"text":5})"), std::nullopt);
  for (const char* kind : {"file", "image", "screenshot"}) {
    EXPECT_EQ(favorite_content_preview(kind, R"({"file_name":"a.png"})"), "a.png") << kind;
  }
  EXPECT_EQ(favorite_content_preview("file", "{broken"), std::nullopt);
  EXPECT_EQ(favorite_content_preview("system", R"({"text":"t","file_name":"f"})"), std::nullopt);
}

TEST_F(Favorites, CopyNames) {
  EXPECT_EQ(favorite_copy_name("report.pdf", 0), "report.pdf");
  EXPECT_EQ(favorite_copy_name("report.pdf", 1), "report_1.pdf");
  EXPECT_EQ(favorite_copy_name("a.tar.gz", 2), "a.tar_2.gz");
  EXPECT_EQ(favorite_copy_name("notes", 2), "notes_2");
  EXPECT_EQ(favorite_copy_name(".profile", 1), ".profile_1");
}

TEST_F(Favorites, TextMessageRecord) {
  add_message("t1", "sess_1", "text", json{{"text", std::string(150, 'z')}}.dump(), "received");
  auto id = add_message_to_favorites(env(), "sess_1", "t1");
  ASSERT_TRUE(id) << id.error().display();
  const auto f = favorite(*id);
  EXPECT_EQ(f.message_id, "t1");
  EXPECT_EQ(f.session_id, "sess_1");
  EXPECT_EQ(f.peer_device_id, "device_peer");
  EXPECT_EQ(f.peer_device_name, "Alice");
  EXPECT_EQ(f.msg_type, "text");
  EXPECT_EQ(f.content_preview, std::string(100, 'z'));
  EXPECT_EQ(f.file_path, std::nullopt);
  EXPECT_EQ(f.name, std::nullopt);
  EXPECT_EQ(f.use_count, 0);
  EXPECT_FALSE(f.is_pinned);
  // True although there is no path: a text favorite has no file that could be missing.
  EXPECT_TRUE(f.file_exists);
  EXPECT_FALSE(f.favorited_at.empty());
  EXPECT_EQ(f.id.size(), 36U);

  // A conversation without a row has no peer.
  add_message("t2", "sess_orphan", "text", R"({"text":"x"})", "received");
  auto other = add_message_to_favorites(env(), "sess_orphan", "t2");
  ASSERT_TRUE(other);
  EXPECT_EQ(favorite(*other).peer_device_id, "");
  EXPECT_EQ(favorite(*other).peer_device_name, std::nullopt);

  auto missing = add_message_to_favorites(env(), "sess_1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::CoreErrorKind::TaskNotFound));
}

// Free names are numbered per file name: o1 and o2 become report.pdf and report_1.pdf, and o3 to
// o5 start again with notes, notes_1 and notes_2. The preview keeps the original name in all five.
TEST_F(Favorites, OutgoingFileIsCopiedWithFreeNames) {
  write_file(root() / "mine" / "report.pdf", "v1");
  write_file(root() / "mine" / "notes", "n");
  const json report{{"file_name", "report.pdf"}, {"source_path", (root() / "mine" / "report.pdf").string()}};
  const json notes{{"file_name", "notes"}, {"source_path", (root() / "mine" / "notes").string()}};
  add_message("o1", "sess_1", "file", report.dump(), "completed", "outgoing");
  add_message("o2", "sess_1", "file", report.dump(), "completed", "outgoing");
  add_message("o3", "sess_1", "file", notes.dump(), "completed", "outgoing");
  add_message("o4", "sess_1", "file", notes.dump(), "completed", "outgoing");
  add_message("o5", "sess_1", "file", notes.dump(), "completed", "outgoing");
  std::vector<std::string> paths;
  for (const char* m : {"o1", "o2", "o3", "o4", "o5"}) {
    auto id = add_message_to_favorites(env(), "sess_1", m);
    ASSERT_TRUE(id) << id.error().display();
    paths.push_back(favorite(*id).file_path.value_or(""));
    // Picks the expected name by the digit in the message id: o1 and o2 are below 3 and hold the
    // report, the others the notes.
    EXPECT_EQ(favorite(*id).content_preview, m[1] < '3' ? "report.pdf" : "notes");
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{(favorites_dir_ / "report.pdf").string(),
                                      (favorites_dir_ / "report_1.pdf").string(), (favorites_dir_ / "notes").string(),
                                      (favorites_dir_ / "notes_1").string(), (favorites_dir_ / "notes_2").string()}));
  EXPECT_EQ(read_all(favorites_dir_ / "report_1.pdf"), "v1");
}

// Six files in different folders share one name, and each holds its own index. A name handed out
// twice would therefore show up as wrong content, a repeated path or a missing folder entry.
TEST_F(Favorites, ConcurrentCopiesOfOneNameGetDistinctFiles) {
  constexpr int kThreads = 6;
  for (int i = 0; i < kThreads; ++i) {
    const fs::path src = root() / "mine" / std::to_string(i) / "same.txt";
    write_file(src, std::to_string(i));
    add_message("s" + std::to_string(i), "sess_1", "file",
                json{{"file_name", "same.txt"}, {"source_path", src.string()}}.dump(), "completed", "outgoing");
  }
  // Sized up front, so a thread writes its own element and the vector does not grow while others
  // use it.
  std::vector<std::string> ids(kThreads);
  // Holds the threads until all six have arrived, so that the calls overlap. A count above the
  // number of threads would block them for good.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below. A failed call is stored as a marker and
    // checked after the join.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ids[i] = add_message_to_favorites(env(), "sess_1", "s" + std::to_string(i)).value_or("<error>");
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(ids[i], "<error>");
    const auto path = favorite(ids[i]).file_path.value_or("");
    paths.insert(path);
    EXPECT_EQ(read_all(path), std::to_string(i));
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads));
  // Also catches leftovers: a temporary or abandoned copy would raise the count.
  EXPECT_EQ(entries_in(favorites_dir_), static_cast<std::size_t>(kThreads));
}

// Four payloads walk the lookup from saved_path through saved_name to file_name. The copy is named
// after the offered name, so i1 turns photo (1).jpg into photo.jpg in the favorites folder.
TEST_F(Favorites, IncomingFileCopiesTheFileSavedHere) {
  // The offer's source_path names a file on the peer's disk; here it happens to name a file of
  // ours that must not be copied.
  write_file(root() / "private" / "secret.txt", "not yours");
  write_file(recv_ / "photo (1).jpg", "received bytes");
  write_file(recv_ / "photo.jpg", "some other photo");
  const json payload{{"file_name", "photo.jpg"},
                     {"source_path", (root() / "private" / "secret.txt").string()},
                     {"saved_path", (recv_ / "photo (1).jpg").string()}};
  add_message("i1", "sess_1", "file", payload.dump(), "completed", "incoming");
  auto id = add_message_to_favorites(env(), "sess_1", "i1");
  ASSERT_TRUE(id) << id.error().display();
  const auto f = favorite(*id);
  ASSERT_TRUE(f.file_path);
  EXPECT_EQ(*f.file_path, (favorites_dir_ / "photo.jpg").string());
  EXPECT_EQ(read_all(*f.file_path), "received bytes");

  // The saved path gone: the name it was saved under, in the receive folder; never the older
  // file of the offered name beside it.
  const json moved{{"file_name", "photo.jpg"},
                   {"saved_name", "photo (1).jpg"},
                   {"saved_path", (root() / "moved" / "photo (1).jpg").string()}};
  add_message("i2", "sess_1", "file", moved.dump(), "completed", "incoming");
  auto id2 = add_message_to_favorites(env(), "sess_1", "i2");
  ASSERT_TRUE(id2);
  EXPECT_EQ(read_all(favorite(*id2).file_path.value()), "received bytes");

  // The recorded name photo (2).jpg is not on disk. The favorite is still made, without a path,
  // and must not fall back to photo.jpg, which is a different picture.
  const json saved_gone{{"file_name", "photo.jpg"}, {"saved_name", "photo (2).jpg"}};
  add_message("i3", "sess_1", "file", saved_gone.dump(), "completed", "incoming");
  test::LogCapture log;
  auto id3 = add_message_to_favorites(env(), "sess_1", "i3");
  ASSERT_TRUE(id3);
  EXPECT_EQ(favorite(*id3).file_path, std::nullopt);
  EXPECT_TRUE(log.contains("Favorite file not found: " + (recv_ / "photo (2).jpg").string()));

  // Nothing saved recorded: the offered name in the receive folder, never the peer's source_path.
  const json unsaved{{"file_name", "photo.jpg"}, {"source_path", (root() / "private" / "secret.txt").string()}};
  add_message("i4", "sess_1", "file", unsaved.dump(), "received", "incoming");
  auto id4 = add_message_to_favorites(env(), "sess_1", "i4");
  ASSERT_TRUE(id4);
  EXPECT_EQ(read_all(favorite(*id4).file_path.value()), "some other photo");
  EXPECT_EQ(entries_in(favorites_dir_), 3U);
}

TEST_F(Favorites, PeerFileNameNeverLeavesTheReceiveFolder) {
  // An outgoing message whose source is gone falls back to the receive folder, by the plain
  // final component of the name only.
  write_file(root() / "escape.txt", "outside");
  add_message("o1", "sess_1", "file", R"({"file_name":"../escape.txt","source_path":"/gone"})", "completed",
              "outgoing");
  add_message("o2", "sess_1", "file", R"({"file_name":".."})", "completed", "outgoing");
  for (const char* m : {"o1", "o2"}) {
    auto id = add_message_to_favorites(env(), "sess_1", m);
    ASSERT_TRUE(id) << m;
    EXPECT_EQ(favorite(*id).file_path, std::nullopt) << m;
  }
  // Written only now: earlier it would have been found for o1, whose name is reduced to
  // escape.txt.
  write_file(recv_ / "escape.txt", "inside");
  // The doubled backslashes are JSON escapes, so the name is a\..\escape.txt. Backslash counts as
  // a separator here as well, which leaves escape.txt and finds the file inside the folder.
  add_message("o3", "sess_1", "file", R"({"file_name":"a\\..\\escape.txt"})", "completed", "outgoing");
  auto id = add_message_to_favorites(env(), "sess_1", "o3");
  ASSERT_TRUE(id);
  EXPECT_EQ(read_all(favorite(*id).file_path.value()), "inside");
}

// Adding is idempotent per message: the second call returns the first id and leaves neither a
// second row nor a second copy.
TEST_F(Favorites, SameMessageTwiceGivesTheExistingFavorite) {
  write_file(root() / "mine" / "a.txt", "a");
  add_message("o1", "sess_1", "file",
              json{{"file_name", "a.txt"}, {"source_path", (root() / "mine" / "a.txt").string()}}.dump(), "completed",
              "outgoing");
  auto first = add_message_to_favorites(env(), "sess_1", "o1");
  auto second = add_message_to_favorites(env(), "sess_1", "o1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(favorite_count(), 1U);
  EXPECT_EQ(entries_in(favorites_dir_), 1U);

  // At the same moment: one row, one copy, one id for both.
  add_message("o2", "sess_1", "file",
              json{{"file_name", "a.txt"}, {"source_path", (root() / "mine" / "a.txt").string()}}.dump(), "completed",
              "outgoing");
  constexpr int kThreads = 6;
  std::vector<std::string> ids(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ids[i] = add_message_to_favorites(env(), "sess_1", "o2").value_or("<error>");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_NE(ids[0], "<error>");
  EXPECT_EQ(favorite_count(), 2U);
  // One file for o1 and one for o2; a thread that lost the race must not leave its copy behind.
  EXPECT_EQ(entries_in(favorites_dir_), 2U);
}

// A folder is recorded where it lies and not copied, so the favorites folder gets no entry.
TEST_F(Favorites, FolderMessageKeepsItsPath) {
  write_file(recv_ / "Album" / "1.jpg", "1");
  add_message("fo", "sess_1", "file",
              json{{"file_name", "Album"}, {"is_folder", true}, {"saved_path", (recv_ / "Album").string()}}.dump(),
              "completed", "incoming");
  auto id = add_message_to_favorites(env(), "sess_1", "fo");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(favorite(*id).file_path, (recv_ / "Album").string());
  EXPECT_EQ(entries_in(favorites_dir_), 0U);
  // Removing it leaves the folder alone.
  ASSERT_TRUE(remove_from_favorites(env(), "fo"));
  EXPECT_TRUE(fs::exists(recv_ / "Album" / "1.jpg"));
  EXPECT_EQ(favorite_count(), 0U);
}

// An unreadable payload does not stop the favorite; it just gets no path and no preview.
TEST_F(Favorites, OddFileMessages) {
  add_message("bad", "sess_1", "file", "not json", "completed", "incoming");
  auto id = add_message_to_favorites(env(), "sess_1", "bad");
  ASSERT_TRUE(id);
  EXPECT_EQ(favorite(*id).file_path, std::nullopt);
  EXPECT_EQ(favorite(*id).content_preview, std::nullopt);

  // Only the newest 500 of a conversation can be found.
  add_session("sess_big", "device_peer");
  // The rows are one second apart, with the minute from i / 60 and the second from i % 60: b0 is
  // 10:00:00 and b500 is 10:08:20. Of the 501 rows the oldest, b0, falls outside the newest 500
  // and b1 is just inside.
  for (int i = 0; i < 501; ++i) {
    char created[64];
    std::snprintf(created, sizeof created, "2026-01-01T10:%02d:%02d+01:00", i / 60, i % 60);
    add_message("b" + std::to_string(i), "sess_big", "text", R"({"text":"x"})", "received", "incoming", created);
  }
  auto old = add_message_to_favorites(env(), "sess_big", "b0");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(core::CoreErrorKind::TaskNotFound));
  EXPECT_TRUE(add_message_to_favorites(env(), "sess_big", "b1"));
}

TEST_F(Favorites, FilesBundlesTextsAndGroups) {
  // These calls take the database alone, without the folders, so the paths are stored as given and
  // nothing is copied.
  auto one = add_file_favorites(db(), {"/home/u/a.txt"}, std::nullopt);
  ASSERT_TRUE(one);
  auto f = favorite(*one);
  EXPECT_EQ(f.msg_type, "file");
  EXPECT_TRUE(f.message_id.starts_with("fav_"));
  EXPECT_EQ(f.session_id, "");
  EXPECT_EQ(f.content_preview, "a.txt");
  EXPECT_EQ(f.file_path, "/home/u/a.txt");
  EXPECT_EQ(f.name, std::nullopt);

  // More than one path makes a bundle: the paths become a JSON array and the default name counts
  // them. The trailing slash of /x/c/ is kept in the stored path, but the preview shows c.
  auto bundle = add_file_favorites(db(), {"/x/a", "/x/b.txt", "/x/c/"}, std::nullopt);
  ASSERT_TRUE(bundle);
  f = favorite(*bundle);
  EXPECT_EQ(f.msg_type, "bundle");
  EXPECT_EQ(f.content_preview, "a, b.txt, c");
  EXPECT_EQ(f.file_path, R"(["/x/a","/x/b.txt","/x/c/"])");
  EXPECT_EQ(f.name, "3个文件");
  EXPECT_EQ(favorite(add_file_favorites(db(), {"/a", "/b"}, "mine").value()).name, "mine");
  // No path at all: a "file" favorite of the empty list.
  f = favorite(add_file_favorites(db(), {}, std::nullopt).value());
  EXPECT_EQ(f.msg_type, "file");
  EXPECT_EQ(f.file_path, "[]");
  EXPECT_EQ(f.name, "0个文件");
  EXPECT_EQ(f.content_preview, "");

  auto text = add_text_favorite(db(), "remember this", "note");
  ASSERT_TRUE(text);
  f = favorite(*text);
  EXPECT_EQ(f.msg_type, "text");
  EXPECT_EQ(f.content_preview, "remember this");
  EXPECT_EQ(f.name, "note");

  add_message("g1", "sess_1", "text", R"({"text":"hello"})", "received", "incoming", "2026-01-01T10:00:00+01:00");
  add_message("g2", "sess_1", "file", R"({"file_name":"d","is_folder":true,"source_path":"/s/d"})", "completed",
              "outgoing", "2026-01-01T10:00:01+01:00");
  // The entries follow the order of the ids and not of time: g2 comes first although g1 is older.
  // The unknown id stays in message_id but has no entry.
  auto group = add_group_favorite(db(), "sess_1", {"g2", "missing", "g1"});
  ASSERT_TRUE(group);
  f = favorite(*group);
  EXPECT_EQ(f.msg_type, "group");
  EXPECT_EQ(f.message_id, "g2,missing,g1");
  EXPECT_EQ(f.peer_device_name, "Alice");
  EXPECT_EQ(
      json::parse(f.content_preview.value()),
      json::parse(
          R"([{"msg_type":"file","content":"d","direction":"outgoing","created_at":"2026-01-01T10:00:01+01:00",)"
          R"("is_folder":true,"source_path":"/s/d","file_name":"d"},)"
          R"({"msg_type":"text","content":"hello","direction":"incoming","created_at":"2026-01-01T10:00:00+01:00"}])"));
  auto empty = add_group_favorite(db(), "sess_1", {"x", "y"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(favorite(*empty).content_preview, "[]");
}

TEST_F(Favorites, RemovalDeletesOnlyItsOwnCopy) {
  write_file(root() / "mine" / "r.pdf", "r");
  add_message("o1", "sess_1", "file",
              json{{"file_name", "r.pdf"}, {"source_path", (root() / "mine" / "r.pdf").string()}}.dump(), "completed",
              "outgoing");
  auto msg_fav = add_message_to_favorites(env(), "sess_1", "o1");
  ASSERT_TRUE(msg_fav);
  const fs::path copy = favorite(*msg_fav).file_path.value();
  // A file favorite that names the copy itself is the user's choice and is never deleted by its removal.
  auto file_fav = add_file_favorites(db(), {copy.string()}, std::nullopt);
  auto user_fav = add_file_favorites(db(), {(root() / "mine" / "r.pdf").string()}, std::nullopt);
  ASSERT_TRUE(file_fav);
  ASSERT_TRUE(user_fav);

  // Removal goes by message id, not by favorite id. The path points into the favorites folder and
  // still the file must stay, so the location alone cannot decide whether to delete.
  ASSERT_TRUE(remove_from_favorites(env(), favorite(*file_fav).message_id));
  EXPECT_TRUE(fs::exists(copy));
  ASSERT_TRUE(remove_from_favorites(env(), favorite(*user_fav).message_id));
  EXPECT_TRUE(fs::exists(root() / "mine" / "r.pdf"));
  ASSERT_TRUE(remove_from_favorites(env(), "o1"));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(root() / "mine" / "r.pdf"));
  EXPECT_EQ(favorite_count(), 0U);
  // Removing what is not there succeeds, so removal can be repeated.
  EXPECT_TRUE(remove_from_favorites(env(), "never"));
}

TEST_F(Favorites, RecheckFollowsTheDisk) {
  write_file(root() / "f.txt", "f");
  write_file(root() / "b1", "1");
  write_file(root() / "b2", "2");
  auto file = add_file_favorites(db(), {(root() / "f.txt").string()}, std::nullopt).value();
  // A bundle exists only if each of its files does: b1 stays on disk throughout, and removing b2
  // alone turns the flag off.
  auto bundle = add_file_favorites(db(), {(root() / "b1").string(), (root() / "b2").string()}, std::nullopt).value();
  add_message("none", "sess_1", "file", R"({"file_name":"gone.bin"})", "completed", "incoming");
  // Its payload names no file on disk, so the favorite has no path; the recheck marks it as
  // missing, unlike the text favorite, which needs no file.
  auto uncopied = add_message_to_favorites(env(), "sess_1", "none").value();
  auto text = add_text_favorite(db(), "t", std::nullopt).value();

  ASSERT_TRUE(check_favorites_status(db()));
  EXPECT_TRUE(favorite(file).file_exists);
  EXPECT_TRUE(favorite(bundle).file_exists);
  EXPECT_FALSE(favorite(uncopied).file_exists);
  EXPECT_TRUE(favorite(text).file_exists);

  fs::remove(root() / "f.txt");
  fs::remove(root() / "b2");
  ASSERT_TRUE(check_favorites_status(db()));
  EXPECT_FALSE(favorite(file).file_exists);
  EXPECT_FALSE(favorite(bundle).file_exists);

  write_file(root() / "f.txt", "back");
  write_file(root() / "b2", "back");
  ASSERT_TRUE(check_favorites_status(db()));
  EXPECT_TRUE(favorite(file).file_exists);
  EXPECT_TRUE(favorite(bundle).file_exists);
}

using ServiceFavorites = testing::ServiceObjectFixture;

// The service overloads take the folders from the configuration and storage paths of the service,
// so callers pass no environment.
TEST_F(ServiceFavorites, UseTheServiceFolders) {
  const FavoritesEnv env = favorites_env(svc());
  EXPECT_EQ(env.favorites_dir, svc().config().data_dir / "favorites");
  EXPECT_EQ(env.receive_dir, svc().storage_paths()->receive_dir_path());

  const fs::path saved = svc().storage_paths()->receive_dir_path() / "got.txt";
  write_file(saved, "got");
  add_message("in1", "sess_1", "file", json{{"file_name", "got.txt"}, {"saved_path", saved.string()}}.dump(),
              "completed");
  auto id = add_message_to_favorites(svc(), "sess_1", "in1");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(read_all(svc().config().data_dir / "favorites" / "got.txt"), "got");
  EXPECT_TRUE(is_favorited(svc(), "in1").value());
  ASSERT_TRUE(pin_favorite(svc(), *id, true));
  ASSERT_TRUE(rename_favorite(svc(), *id, "renamed"));
  ASSERT_TRUE(record_favorite_use(svc(), *id, "device_t", std::nullopt));
  auto page = list_favorites(svc(), 200, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1U);
  EXPECT_TRUE(page->front().is_pinned);
  EXPECT_EQ(page->front().name, "renamed");
  EXPECT_EQ(page->front().use_count, 1);
  EXPECT_EQ(page->front().target_device_id, "device_t");

  auto text = add_text_favorite(svc(), "t", std::nullopt);
  auto files = add_file_favorites(svc(), {saved.string()}, std::nullopt);
  auto group = add_group_favorite(svc(), "sess_1", {"in1"});
  ASSERT_TRUE(text && files && group);
  // A group of that one message has its message id: the favorite already there is the answer.
  EXPECT_EQ(*group, *id);
  // Deleting the received file leaves the copy made for in1 untouched. The file favorite loses its
  // target but stays in the list, so two favorites remain after in1 is removed.
  fs::remove(saved);
  ASSERT_TRUE(check_favorites_status(svc()));
  ASSERT_TRUE(remove_from_favorites(svc(), "in1"));
  EXPECT_FALSE(fs::exists(svc().config().data_dir / "favorites" / "got.txt"));
  EXPECT_FALSE(is_favorited(svc(), "in1").value());
  EXPECT_EQ(list_favorites(svc(), 200, 0).value().size(), 2U);
}

}  // namespace
}  // namespace vantorile::service
