/*
 * Checks which relative paths may be placed below the receive folder, how partial files and their
 * manifests are named, and how the folder itself is created, switched and checked. The path and
 * naming tests work on text alone, while the storage tests use real directories inside a scratch
 * folder. Storage takes the query for free space as a callback, so a test can choose the answer or
 * pass none. That answer is what the room check for an offer is meant to be compared with, and an
 * unknown amount is given as the largest 64-bit value.
 */
#include "core/files/receive_folder.hpp"

#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/utf8.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(RelativePath, AcceptsWhatStaysInTheFolderAndFitsAName) {
  // Names other systems forbid are ordinary here: "\\" and ":" are characters, not separators
  // or drives, and device names, trailing dots and spaces are plain names.
  const std::string longest(255, 'n');
  // The path is 257 bytes long yet valid, because the limit of 255 applies to each component. It
  // needs a named string because the list below holds only views, which would otherwise outlive a
  // temporary.
  const std::string below = "d/" + longest;
  // Only a component that is exactly ".." is refused, so "..a" and "..." pass, and "a\\..\\b" is
  // one name containing backslashes. In ".//.\\" the last component is a dot followed by a
  // backslash, which is a real name.
  for (const std::string_view ok : std::initializer_list<std::string_view>{"docs/a.txt",
                                                                           "./docs/a.txt",
                                                                           ".hidden",
                                                                           "a//b",
                                                                           "COM0",
                                                                           "LPT10",
                                                                           "CONIN",
                                                                           "console",
                                                                           " leading space",
                                                                           "dir/C:x",
                                                                           "ü/ñ.txt",
                                                                           "a.b.c",
                                                                           "..a",
                                                                           "x/.git/config",
                                                                           "docs\\a.txt",
                                                                           "a\\..\\b",
                                                                           "\\x",
                                                                           "C:x",
                                                                           "C:\\x",
                                                                           "z:",
                                                                           "\\\\server\\share\\x",
                                                                           "con",
                                                                           "CON.txt",
                                                                           "aux.tar.gz",
                                                                           "Com1",
                                                                           "lpt9.log",
                                                                           "dir/nul",
                                                                           "prn",
                                                                           "a.",
                                                                           "a ",
                                                                           "dir./x",
                                                                           "...",
                                                                           "CON.",
                                                                           ".//.\\",
                                                                           "meeting 10:30.txt",
                                                                           "what?*.txt",
                                                                           "\u202Egnp.exe",
                                                                           longest,
                                                                           below}) {
    // The streamed part runs only when the expectation fails, so asking for the error there is
    // valid.
    EXPECT_TRUE(validate_relative_path(ok)) << ok << ": " << validate_relative_path(ok).error().display();
  }
}

TEST(RelativePath, RefusesWithTheFirstRuleThatFails) {
  struct Case {
    std::string path;
    std::string text;
  };
  // One byte over the limit for a single name.
  const std::string too_long(256, 'n');
  const std::vector<Case> cases = {
      {".", "rejected relative path: bare '.'"},
      {"", "rejected relative path: empty"},
      {"a\0b"s, "rejected relative path: contains NUL byte"},
      {"/etc/\0x"s, "rejected relative path: contains NUL byte"},
      {"../x", R"(rejected relative path: contains '..' in "../x")"},
      {"a/../b", R"(rejected relative path: contains '..' in "a/../b")"},
      {"a/..", R"(rejected relative path: contains '..' in "a/..")"},
      {"/etc/x", R"(rejected relative path: absolute path "/etc/x")"},
      {"//server/share/x", R"(rejected relative path: absolute path "//server/share/x")"},
      {"CON/../x", R"(rejected relative path: contains '..' in "CON/../x")"},
      {too_long, "rejected relative path: name longer than 255 bytes in \"" + too_long + "\""},
      {"d/" + too_long + "/x", "rejected relative path: name longer than 255 bytes in \"d/" + too_long + "/x\""},
      {"./", R"(rejected relative path: no real components in "./")"},
      {"./.", R"(rejected relative path: no real components in "./.")"},
      {".//./", R"(rejected relative path: no real components in ".//./")"},
      {"x\"y/../z", R"(rejected relative path: contains '..' in "x\"y/../z")"},
      {"a\nb\x01/..", R"(rejected relative path: contains '..' in "a\nb\u{1}/..")"},
  };
  for (const auto& c : cases) {
    auto r = validate_relative_path(c.path);
    ASSERT_FALSE(r) << c.path;
    // All refusals share one error kind, so only the text tells which rule failed.
    EXPECT_TRUE(r.error().is(CoreErrorKind::FileWriteFailed));
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(RelativePath, JoinsComponentsWithThisSystemsSeparator) {
  const fs::path base = "/in";
  // The backslash stays part of the file name and does not create a folder.
  EXPECT_EQ(join_relative_path(base, "docs\\a.txt"), fs::path("/in/docs\\a.txt"));
  // Empty and "." components are dropped, which leaves a, b and c.
  EXPECT_EQ(join_relative_path(base, "./a//b/./c"), fs::path("/in/a/b/c"));
}

TEST(StorageNames, PartialAndManifestNames) {
  EXPECT_EQ(partial_file_path("/in/report.pdf"), fs::path("/in/report.pdf.downloading"));
  // A long name's partial file and manifest still fit a name: cut at a character, told apart by
  // a hash of the whole name.
  const std::string fits(255 - 21, 'a');
  // The two suffixes take 12 and 9 bytes, so 234 bytes is the longest name that can be used
  // unchanged: 234 + 21 = 255.
  EXPECT_EQ(partial_file_name(fits), fits + ".downloading");
  for (const std::string& name :
       {std::string(250, 'a'), std::string(255, 'a'), std::string(215, 'a') + "\u6c49\u5b57" + std::string(30, 'b')}) {
    // The third name has two three-byte characters starting at byte 215, so a cut to 216, 217, 219
    // or 220 bytes would split one and fail the UTF-8 check below.
    const std::string partial = partial_file_name(name);
    // The manifest is named after the partial file, so the room for its suffix must be left here
    // already.
    EXPECT_LE(partial.size() + kManifestSuffix.size(), kMaxNameBytes) << name;
    EXPECT_TRUE(partial.ends_with(".downloading"));
    EXPECT_TRUE(is_valid_utf8(partial)) << partial;
    EXPECT_EQ(partial.substr(0, 80), name.substr(0, 80));
  }
  // Both names are 251 bytes and differ only in the last one, which shortening removes. Without
  // the hash, two transfers would share one partial file.
  EXPECT_NE(partial_file_name(std::string(250, 'a') + "1"), partial_file_name(std::string(250, 'a') + "2"));
  EXPECT_EQ(resume_manifest_path("/in/report.pdf.downloading"), fs::path("/in/report.pdf.downloading.manifest"));
  // Backslashes are ordinary characters here, so the whole text is one file name and only the
  // suffix is added.
  EXPECT_EQ(resume_manifest_path("C:\\in\\x.bin.downloading"), fs::path("C:\\in\\x.bin.downloading.manifest"));
  // A path with no file name, a name that is not valid UTF-8 and an empty path all get the same
  // fallback name. The folder in front, if there is one, is kept.
  EXPECT_EQ(resume_manifest_path("/in/"), fs::path("/in/file.downloading.manifest"));
  EXPECT_EQ(resume_manifest_path("/in/\xff.downloading"), fs::path("/in/file.downloading.manifest"));
  EXPECT_EQ(resume_manifest_path(""), fs::path("file.downloading.manifest"));
}

TEST(StorageNames, DefaultReceiveFolder) {
  // The downloads folder is preferred, then the home folder, and with neither known the current
  // directory is used.
  EXPECT_EQ(default_receive_dir(fs::path("/home/u/Downloads"), fs::path("/home/u")),
            fs::path("/home/u/Downloads/Vantorile"));
  EXPECT_EQ(default_receive_dir(std::nullopt, fs::path("/home/u")), fs::path("/home/u/Vantorile"));
  EXPECT_EQ(default_receive_dir(std::nullopt, std::nullopt), fs::path("./Vantorile"));
}

TEST(StorageNames, RoomForAnOfferLeavesTenMiB) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // 10485760 bytes is 10 MiB, and exactly that much left over is enough.
  EXPECT_TRUE(has_room_for(100, 100 + 10485760));
  EXPECT_FALSE(has_room_for(100, 100 + 10485759));
  // A wrapping sum would come out as 10485754 and seem to fit easily. The saturated one is the
  // maximum, which is more than the free space given.
  EXPECT_FALSE(has_room_for(max - 5, max - 1)) << "the sum saturates";
  EXPECT_TRUE(has_room_for(max, max)) << "an unqueryable volume never refuses";
}

TEST(StorageObject, CreatesAndSwitchesTheReceiveFolder) {
  test::ScratchFolder root;
  // Neither level exists yet, so creating the storage must also make the parent folder.
  const fs::path first = root.path() / "a" / "b";
  auto storage = Storage::create(root.path(), first, nullptr);
  ASSERT_TRUE(storage) << storage.error().display();
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_EQ((*storage)->data_dir(), root.path());
  EXPECT_EQ((*storage)->receive_dir_path(), first);

  // A folder that cannot be made (its parent is a file) keeps the old one.
  std::ofstream(root.path() / "file") << "x";
  // The new path is taken over only once its folder exists, so a failed switch leaves the storage
  // usable.
  auto r = (*storage)->set_receive_dir_path(root.path() / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreErrorKind::Io));
  EXPECT_EQ((*storage)->receive_dir_path(), first);

  const fs::path second = root.path() / "c";
  ASSERT_TRUE((*storage)->set_receive_dir_path(second));
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_EQ((*storage)->receive_dir_path(), second);

  // The same failure while creating the storage gives an error instead of an object without a
  // folder.
  auto refused = Storage::create(root.path(), root.path() / "file" / "sub", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(CoreErrorKind::Io));
}

TEST(StorageObject, EnsureReceiveDirRecreatesTheFolderAndAsksItsVolume) {
  test::ScratchFolder root;
  const fs::path dir = root.path() / "in";
  std::optional<std::uint64_t> answer = 12345;
  fs::path asked;
  // The callback captures the answer by reference, so changing the variable later changes what
  // this same storage is told.
  auto storage = Storage::create(root.path(), dir, [&](const fs::path& p) {
    asked = p;
    return answer;
  });
  ASSERT_TRUE(storage);
  // The folder existed after creation, so finding it again below proves that the check made it
  // anew.
  fs::remove_all(dir);
  EXPECT_EQ((*storage)->ensure_receive_dir(), 12345u);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(asked, dir);

  // A query that gives no answer and a missing query both report the maximum, which the room check
  // never refuses.
  answer = std::nullopt;
  EXPECT_EQ((*storage)->ensure_receive_dir(), std::numeric_limits<std::uint64_t>::max());
  auto unqueried = Storage::create(root.path(), dir, nullptr);
  EXPECT_EQ((*unqueried)->ensure_receive_dir(), std::numeric_limits<std::uint64_t>::max());
}

// An acceptance and an offer taken at once check the same folder at the same moment in one
// process: each check's probe is its own, so neither reads the other's as "not writable".
TEST(StorageObject, ChecksOfOneFolderAtOnceAllSucceed) {
  test::ScratchFolder root;
  // The folder is not created beforehand, so the threads also compete to make it.
  const fs::path dir = root.path() / "received";
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> refused{0};
  std::string first;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread makes 200 checks, 1600 in all. The counter is atomic, while the message text
    // needs the lock, and only the first failure is kept for the report.
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (auto ok = check_receive_folder(dir); !ok) {
          refused.fetch_add(1);
          std::lock_guard lk(m);
          if (first.empty()) first = ok.error().display();
        }
      }
    });
  }
  // All threads must be joined before the results are read without the lock, and before the locals
  // they refer to go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0) << first;
  // Each check has to remove its own probe, or leftovers would show up among the received files.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(Utf8, ValidAndInvalidSequences) {
  // Covers the empty text and sequences of one to four bytes.
  for (const std::string_view ok : {"", "abc", "ü", "€", "\xF0\x9F\x98\x80"}) EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  // In order: a byte that never occurs in UTF-8, overlong forms of two and three bytes, a
  // surrogate, a value above U+10FFFF, and a sequence cut off after its first byte.
  for (const std::string_view bad : {"\xff", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace vantorile::core
