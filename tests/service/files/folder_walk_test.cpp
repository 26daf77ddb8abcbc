/*
 * Builds small trees on the real file system and checks what collect_folder_entries reports for
 * them: paths, sizes, times in milliseconds, the byte total and the folders without files.
 * TempTree makes the entries below a scratch folder; times and permissions are changed after an
 * entry exists and before the walk reads it. Two tests walk no tree: one feeds raw bytes to
 * core::lossy_utf8, the other gives a hand-made walk to folder_child_intents.
 */
#include "service/files/folder_walk.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/time_text.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "tests/support/scratch_folder.hpp"

namespace vantorile::service {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  ~TempTree() {
    // Opened again, so that the scratch folder can remove what they hold.
    std::error_code ec;
    // The error_code form keeps a failed restore from throwing out of the destructor. This body
    // runs before the members are destroyed, so the folders are open again when scratch_ goes.
    for (const auto& p : locked_) fs::permissions(p, fs::perms::owner_all, ec);
  }
  const fs::path& root() const { return root_; }

  fs::path file(const std::string& rel, std::size_t size) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the full size is on disk before
    // a test sets times or walks.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  fs::path dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  fs::path link(const std::string& rel, const fs::path& target) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The target is stored as written and need not exist. A relative one is resolved from the
    // folder that holds the link, so ".." in sub/back_to_root means the root.
    fs::create_symlink(target, p);
    return p;
  }
  void lock(const fs::path& p) {
    // Recorded first, so that the destructor restores the folder even if the next call throws.
    locked_.push_back(p);
    fs::permissions(p, fs::perms::none);
  }

 private:
  test::ScratchFolder scratch_;
  // Bound to scratch_, which must stay declared above it, because members are initialised in
  // declaration order.
  const fs::path& root_ = scratch_.path();
  std::vector<fs::path> locked_;
};

// A set hides duplicates, so tests that care about a path listed twice also compare files.size().
std::set<std::string> file_paths(const FolderWalk& w) {
  std::set<std::string> out;
  for (const auto& f : w.files) out.insert(f.relative_path);
  return out;
}

const FolderFileEntry* find_file(const FolderWalk& w, std::string_view rel) {
  for (const auto& f : w.files) {
    if (f.relative_path == rel) return &f;
  }
  return nullptr;
}

// Sets a file's own modification time (a link's own, not its target's).
void set_mtime_nofollow(const fs::path& p, std::int64_t unix_seconds, long nanos) {
  // Access time first, then modification time. Nanoseconds count forward even from a negative
  // second: -86400 with 500000000 is 86399.5 seconds before the epoch.
  const timespec ts[2] = {{unix_seconds, nanos}, {unix_seconds, nanos}};
  // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(FolderWalk, TreeWithLinksSpecialFilesAndEmptyFolders) {
  TempTree t;
  t.file("top.txt", 5);
  const fs::path inner = t.file("sub/inner.bin", 10);
  t.dir("sub/deeper/empty");
  t.dir("only_empty/e1");
  t.dir("only_empty/e2");
  t.link("link_to_file", "sub/inner.bin");
  t.link("link_to_dir", "sub");
  t.link("sub/back_to_root", "..");  // a cycle through the root
  t.link("sub/self", ".");           // a cycle on itself
  t.link("dangling", "nowhere");
  t.link("loop", "loop");  // a link that resolves to itself
  ASSERT_EQ(::mkfifo((t.root() / "fifo").c_str(), 0600), 0);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (t.root() / "sock").string();
    // Strictly less, so that a zero byte of the value-initialised addr remains to end the path.
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    // bind creates the socket's entry in the folder, and the entry stays after the descriptor is
    // closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  t.file("bad\xff\xfe name.txt", 3);

  auto walk = collect_folder_entries(t.root());
  ASSERT_TRUE(walk.has_value()) << walk.error().display();

  const std::set<std::string> expected_files = {"top.txt", "sub/inner.bin", "link_to_file", "link_to_dir/inner.bin",
                                                "bad\xEF\xBF\xBD\xEF\xBF\xBD name.txt"};
  EXPECT_EQ(file_paths(*walk), expected_files);
  EXPECT_EQ(walk->files.size(), expected_files.size()) << "no file listed twice under one path";
  // top.txt gives 5 and the badly named file 3. The ten bytes of inner.bin count once for each
  // path that leads to them, which makes 30.
  EXPECT_EQ(walk->total_bytes, 5U + 10U + 10U + 10U + 3U);

  // A folder holding nothing but empty folders counts as empty itself, hence sub/deeper and
  // only_empty. sub and link_to_dir are missing because inner.bin lies in them.
  const std::set<std::string> expected_empty = {"sub/deeper/empty",  "sub/deeper", "only_empty/e1",
                                                "only_empty/e2",     "only_empty", "link_to_dir/deeper/empty",
                                                "link_to_dir/deeper"};
  EXPECT_EQ(std::set<std::string>(walk->empty_dirs.begin(), walk->empty_dirs.end()), expected_empty);
  EXPECT_EQ(walk->empty_dirs.size(), expected_empty.size());
  for (const auto& f : walk->files) EXPECT_EQ(f.relative_path.find('\\'), std::string::npos);

  // An empty folder comes after everything inside it.
  auto pos = [&](std::string_view rel) {
    // An absent name gets the list's length as its position; the comparison of sets above would
    // already have failed for it.
    return std::find(walk->empty_dirs.begin(), walk->empty_dirs.end(), rel) - walk->empty_dirs.begin();
  };
  EXPECT_LT(pos("sub/deeper/empty"), pos("sub/deeper"));
  EXPECT_LT(pos("only_empty/e1"), pos("only_empty"));
  EXPECT_LT(pos("only_empty/e2"), pos("only_empty"));

  const auto* linked = find_file(*walk, "link_to_file");
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->size, 10U);
  EXPECT_EQ(linked->modified_ms, core::file_time_to_unix_ms(fs::last_write_time(inner)));
}

TEST(FolderWalk, LinkedFileTakesSizeAndTimeOfItsTarget) {
  TempTree t;
  const fs::path target = t.file("data/target.bin", 1234);
  // 1700000000 s and 123456789 ns make 1700000000123 ms once the part below a millisecond is
  // dropped.
  set_mtime_nofollow(target, 1700000000, 123456789);
  const fs::path link = t.link("link.bin", "data/target.bin");
  set_mtime_nofollow(link, 1600000000, 0);  // the link's own time must not be used

  auto walk = collect_folder_entries(t.root());
  ASSERT_TRUE(walk.has_value()) << walk.error().display();
  const auto* entry = find_file(*walk, "link.bin");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->size, 1234U);
  EXPECT_EQ(entry->modified_ms, 1700000000123U);

  // The values the send-time check reads for the same path, links followed.
  EXPECT_EQ(entry->size, fs::file_size(link));
  EXPECT_EQ(entry->modified_ms, core::file_time_to_unix_ms(fs::last_write_time(link)));
  auto stamp = read_source_stamp(link);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size, entry->size);
  EXPECT_EQ(stamp->mtime_ms, entry->modified_ms);
  const core::SourceStamp recorded{entry->modified_ms, entry->size};
  EXPECT_TRUE(core::source_change_reason(recorded, stamp->mtime_ms, stamp->size, link.string()).has_value());

  EXPECT_FALSE(read_source_stamp(t.root() / "missing").has_value());
}

TEST(FolderWalk, TimeBefore1970IsZero) {
  TempTree t;
  const fs::path old = t.file("old.txt", 1);
  // One day back plus half a second is -86399500 ms, which has to come out as 0, not as a negative
  // or wrapped number.
  set_mtime_nofollow(old, -86400, 500000000);
  auto walk = collect_folder_entries(t.root());
  ASSERT_TRUE(walk.has_value());
  ASSERT_EQ(walk->files.size(), 1U);
  EXPECT_EQ(walk->files[0].modified_ms, 0U);
}

TEST(FolderWalk, CyclesThroughSeveralLinksEnd) {
  TempTree t;
  t.file("a/f1", 1);
  t.link("a/back", "..");
  t.link("a/self", ".");
  t.link("b", "a");  // b is a itself: its links back lead to an enclosing folder
  t.file("m/fm", 2);
  // m and n point at each other. Through m/l1 the walk reaches n and lists fn, but l2 there leads
  // back to m, which encloses it, so that path ends. Starting from n goes the same way.
  t.link("m/l1", "../n");
  t.file("n/fn", 3);
  t.link("n/l2", "../m");

  auto walk = collect_folder_entries(t.root());
  ASSERT_TRUE(walk.has_value()) << walk.error().display();
  EXPECT_EQ(file_paths(*walk), (std::set<std::string>{"a/f1", "b/f1", "m/fm", "m/l1/fn", "n/fn", "n/l2/fm"}));
  EXPECT_EQ(walk->files.size(), 6U);
  // A link that is not followed because it leads back must not show up as an empty folder.
  EXPECT_TRUE(walk->empty_dirs.empty());
}

TEST(FolderWalk, ChainOfEmptyFoldersIsListedDeepestFirst) {
  TempTree t;
  t.dir("a/b/c");
  auto walk = collect_folder_entries(t.root());
  ASSERT_TRUE(walk.has_value());
  EXPECT_TRUE(walk->files.empty());
  EXPECT_EQ(walk->total_bytes, 0U);
  EXPECT_EQ(walk->empty_dirs, (std::vector<std::string>{"a/b/c", "a/b", "a"}));

  TempTree bare;
  auto nothing = collect_folder_entries(bare.root());
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->files.empty());
  EXPECT_TRUE(nothing->empty_dirs.empty()) << "the root itself is never listed";
}

TEST(FolderWalk, RootThatCannotBeListed) {
  TempTree t;
  auto missing = collect_folder_entries(t.root() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(core::CoreErrorKind::Io));
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_EQ(missing.error().io_error()->kind, core::IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().display().rfind("IO error: ", 0), 0U);

  const fs::path file = t.file("plain.txt", 1);
  auto not_dir = collect_folder_entries(file);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_TRUE(not_dir.error().is(core::CoreErrorKind::Io));
}

TEST(FolderWalk, UnlistableSubfolderEndsTheWalk) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: a folder with mode 000 can still be listed by root";
  }
  TempTree t;
  t.file("ok.txt", 1);
  t.file("locked/hidden.txt", 1);
  t.lock(t.root() / "locked");
  auto walk = collect_folder_entries(t.root());
  // One unreadable folder fails the whole walk, although ok.txt could be read: no partial list
  // comes back.
  ASSERT_FALSE(walk.has_value());
  EXPECT_TRUE(walk.error().is(core::CoreErrorKind::Io));
  ASSERT_NE(walk.error().io_error(), nullptr);
  EXPECT_EQ(walk.error().io_error()->kind, core::IoErrorKind::PermissionDenied);
}

TEST(FolderWalk, LossyNames) {
  const std::string r = "\xEF\xBF\xBD";
  // A valid start that breaks off is replaced as a whole, so E6 B1 gives one mark. Bytes that
  // cannot form a sequence get one each: A0 is not allowed after ED, so ED A0 80 gives three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.txt", "plain.txt"},
      {"照片.jpg", "照片.jpg"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xff", r},
      {"a\xffz", "a" + r + "z"},
      {"\xe6\xb1", r},  // a cut three-byte sequence: one replacement
      {"\xe6\xb1x", r + "x"},
      {"\xed\xa0\x80", r + r + r},          // an encoded surrogate
      {"\xc0\xaf", r + r},                  // an overlong form
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::lossy_utf8(in), out);
}

TEST(FolderWalk, ChildIntentsFollowTheWalk) {
  FolderWalk walk;
  walk.files = {{"a.txt", 1, 10}, {"d/b.txt", 2, 20}, {"d/c.txt", 3, 30}};
  walk.total_bytes = 6;
  const auto children = folder_child_intents(walk);
  ASSERT_EQ(children.size(), 3U);
  std::set<std::string> ids;
  // Children are matched to files by index, so the order must be kept as well as the values.
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i].relative_path, walk.files[i].relative_path);
    EXPECT_EQ(children[i].size, walk.files[i].size);
    EXPECT_EQ(children[i].mtime_ms, walk.files[i].modified_ms);
    EXPECT_EQ(children[i].task_id.rfind("task_", 0), 0U);
    // "task_" has five characters, so the text from position 5 on must parse as a UUID.
    EXPECT_TRUE(core::Uuid::parse(children[i].task_id.substr(5)).has_value());
    ids.insert(children[i].task_id);
  }
  EXPECT_EQ(ids.size(), 3U);
}

}  // namespace
}  // namespace vantorile::service
