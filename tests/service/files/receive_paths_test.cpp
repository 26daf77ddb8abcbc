/*
 * Checks how a received file or folder gets a name that nothing else in the target folder uses.
 * The name rules and the numbering are tested as plain string functions, then the two functions
 * that reserve a name are run against real scratch folders. A reservation is an entry on disk, a
 * partial file or the folder itself, so later calls and other threads see it. The last tests cover
 * running out of numbers and a target that can hold no entries.
 */
#include "service/files/receive_paths.hpp"

#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/tls_pair.hpp"

namespace vantorile::service {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(ReceivePaths, PlainFileNames) {
  // The longest name accepted; one character more is refused below. 255 bytes is also the usual
  // limit for a name on Linux file systems.
  const std::string longest(255, 'n');
  for (const std::string_view ok :
       std::initializer_list<std::string_view>{"a", "photo.jpg", ".profile", "...", "a b", "汉字.txt", "a\\b", "c:x",
                                               "meeting 10:30.txt", "CON", "notes.", "?*", longest}) {
    EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  }
  const std::string too_long(256, 'n');
  // The explicit length 3 keeps the zero byte in the view. Without it the text would end at "a",
  // which is a good name.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", ".", "..", "a/b", "/", std::string_view("a\0b", 3), too_long}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
}

TEST(ReceivePaths, NumberedNames) {
  // The number goes before the last dot, so "a..b" splits into "a." and ".b". A dot at the very
  // start does not begin an extension, which leaves ".profile" whole. Folder names are not split
  // at all.
  const std::pair<const char*, const char*> files[] = {
      {"report.pdf", "report (1).pdf"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"notes", "notes (1)"},
      {".profile", ".profile (1)"},
      {"end.", "end (1)."},
      {"a..b", "a. (1).b"},
  };
  for (const auto& [name, numbered] : files) EXPECT_EQ(numbered_file_name(name, 1), numbered) << name;
  EXPECT_EQ(numbered_file_name("photo.jpg", 9999), "photo (9999).jpg");
  EXPECT_EQ(numbered_folder_name("Album.v2", 3), "Album.v2 (3)");
}

TEST(ReceivePaths, IncomingNameIsReservedByItsPartialFile) {
  test::ScratchFolder scratch;
  const fs::path dir = scratch.path() / "not" / "yet";
  // The folder does not exist yet; the call creates it together with its missing parent.
  auto first = unique_incoming_path(dir, "photo.jpg");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->name, "photo.jpg");
  EXPECT_EQ(first->partial_path, dir / "photo.jpg.downloading");
  EXPECT_TRUE(fs::is_regular_file(first->partial_path));
  EXPECT_EQ(fs::file_size(first->partial_path), 0U);
  // Only the partial file holds the name; nothing appears under the final one at this stage.
  EXPECT_FALSE(fs::exists(dir / "photo.jpg"));

  // The partial of another transfer takes the name; so does a finished file.
  auto second = unique_incoming_path(dir, "photo.jpg");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "photo (1).jpg");
  touch(dir / "photo (2).jpg");
  auto third = unique_incoming_path(dir, "photo.jpg");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->name, "photo (3).jpg");

  // A dangling link is taken too: the final rename must not replace it.
  fs::create_symlink(dir / "nowhere", dir / "link.txt");
  // fs::exists follows links and would call this name free, so the link itself has to be looked
  // at.
  auto linked = unique_incoming_path(dir, "link.txt");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->name, "link (1).txt");
}

TEST(ReceivePaths, ContendedIncomingNamesAreAllDistinct) {
  test::ScratchFolder scratch;
  touch(scratch.path() / "doc.txt");
  constexpr int kThreads = 12;
  std::vector<std::string> names(kThreads);
  std::vector<bool> ok(kThreads, false);
  // Holds the threads until all twelve have arrived, so that their calls overlap as much as
  // possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = unique_incoming_path(scratch.path(), "doc.txt");
      ok[i] = r.has_value();
      if (r) names[i] = r->name;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]);
  // doc.txt is taken beforehand, so twelve callers must fill the numbers 1 to 12 without a gap:
  // losing a name to another thread moves a caller on without skipping a free number.
  for (int n = 1; n <= kThreads; ++n) EXPECT_TRUE(distinct.contains("doc (" + std::to_string(n) + ").txt")) << n;
}

TEST(ReceivePaths, FolderIsReservedByCreatingIt) {
  test::ScratchFolder scratch;
  auto first = unique_folder_path(scratch.path(), "Album");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "Album");
  EXPECT_TRUE(fs::is_directory(scratch.path() / "Album"));
  auto second = unique_folder_path(scratch.path(), "Album");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "Album (1)");
  // A plain file takes the name as well; a free wanted name wins over free numbers.
  touch(scratch.path() / "Song");
  // value_or("") turns an error into an empty name, which cannot equal the expected one.
  EXPECT_EQ(unique_folder_path(scratch.path(), "Song").value_or(""), "Song (1)");
  fs::create_directory(scratch.path() / "Free (1)");
  EXPECT_EQ(unique_folder_path(scratch.path(), "Free").value_or(""), "Free");

  // Refused because of the name itself, and reported as FileWriteFailed; a target folder that
  // cannot take entries gives Io instead.
  for (const char* bad : {"", ".", "..", "a/b", "/x"}) {
    auto r = unique_folder_path(scratch.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(core::CoreErrorKind::FileWriteFailed));
  }
  // Ordinary characters of a name here, whatever other systems make of them.
  for (const char* plain : {"a\\b", "C:"}) {
    EXPECT_EQ(unique_folder_path(scratch.path(), plain).value_or(""), plain);
    EXPECT_TRUE(fs::is_directory(scratch.path() / plain)) << plain;
  }
}

TEST(ReceivePaths, ContendedFolderNamesAreAllDistinct) {
  test::ScratchFolder scratch;
  constexpr int kThreads = 12;
  std::vector<std::string> names(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      names[i] = unique_folder_path(scratch.path(), "Shared").value_or("<error>");
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  // A single failed thread would still leave twelve distinct strings, so the size alone does not
  // prove success.
  EXPECT_FALSE(distinct.contains("<error>"));
  EXPECT_TRUE(distinct.contains("Shared"));
}

TEST(ReceivePaths, NoNameLeftIsAnError) {
  test::ScratchFolder scratch;
  const fs::path dir = scratch.path();
  constexpr std::uint32_t kLimit = 5;
  touch(dir / "x.bin");
  fs::create_directory(dir / "F");
  // The limit is the last number tried, so 1 to 5 are all occupied, besides the plain name. With a
  // limit of 6 the number 6 is free and is handed out below.
  for (std::uint32_t n = 1; n <= kLimit; ++n) {
    touch(dir / numbered_file_name("x.bin", n));
    fs::create_directory(dir / numbered_folder_name("F", n));
  }
  auto file = unique_incoming_path(dir, "x.bin", kLimit);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is(core::CoreErrorKind::FileWriteFailed));
  // The failed call must not leave a partial file behind, as that would keep the name reserved.
  EXPECT_FALSE(fs::exists(dir / "x.bin.downloading"));
  auto folder = unique_folder_path(dir, "F", kLimit);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(core::CoreErrorKind::FileWriteFailed));
  // The last numbered name is still handed out when free.
  EXPECT_EQ(unique_incoming_path(dir, "x.bin", kLimit + 1).value().name, "x (6).bin");
  EXPECT_EQ(unique_folder_path(dir, "F", kLimit + 1).value_or(""), "F (6)");
}

TEST(ReceivePaths, FolderThatRefusesEntriesIsAnErrorAtOnce) {
  test::ScratchFolder scratch;
  // A plain file where the folder should be: nothing can be created below it.
  const fs::path blocked = scratch.path() / "blocked";
  touch(blocked);
  auto file = unique_incoming_path(blocked, "a.txt");
  ASSERT_FALSE(file);
  // Io, not FileWriteFailed as when the numbers run out: a failure to create anything here must
  // not be taken for a name in use, which would send the call through number after number.
  EXPECT_TRUE(file.error().is(core::CoreErrorKind::Io)) << file.error().display();
  auto folder = unique_folder_path(blocked, "A");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(core::CoreErrorKind::Io)) << folder.error().display();
}

}  // namespace
}  // namespace vantorile::service
