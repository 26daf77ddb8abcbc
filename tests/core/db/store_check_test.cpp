// A damaged store fails the open at once, names the file and what is wrong with it, and keeps a
// copy of the file as it was found; nothing writes to it. A damaged write-ahead log beside a
// whole store is set aside and the store opened.

#include "core/db/store_check.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/db/database.hpp"
#include "tests/core/db/db_fixture.hpp"

namespace vantorile::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in binary mode so the bytes compare exactly. A file that can't be opened yields an empty
// string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The seed fixes the generator's sequence, so a damage case writes the same bytes on every run and
// fails in the same way.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

void overwrite(const fs::path& p, std::uint64_t offset, const std::string& bytes) {
  // Opening for both reading and writing keeps the existing content; an output stream opened for
  // writing alone would truncate the file.
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A store of a few hundred pages, closed cleanly (its log folded in and removed).
void make_store_with_history(const fs::path& file) {
  {
    // The inner block ends the borrowed connection and then the database, in that order, before
    // the checks below. SQLite folds in and removes the log when the last connection closes, so a
    // handle still open would leave the -wal file there.
    auto db = Database::open(file, std::nullopt);
    ASSERT_TRUE(db) << db.error().display();
    auto c = db->get_conn();
    ASSERT_TRUE(c);
    // One transaction around all the inserts spares a commit for each of the 3000 rows.
    testdb::exec(**c, "BEGIN");
    // 3000 values of 200 letters come to 600,000 bytes before keys and page overhead, which puts
    // the file well past the 400,000 checked below. The letter cycles with i, so a reader can work
    // out the value of any key.
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE((*c)->execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", "k" + std::to_string(i),
                                std::string(200, static_cast<char>('a' + i % 26))));
    }
    testdb::exec(**c, "COMMIT");
  }
  ASSERT_FALSE(fs::exists(file.string() + "-wal"));
  ASSERT_GT(fs::file_size(file), 400'000u);
}

struct DamageCase {
  const char* name;
  // Gets a path where nothing exists yet, so each case first creates what it then damages.
  std::function<void(const fs::path& file)> damage;
  const char* cause;  // what the message says after "store damaged: <path>: "
  // False where there is no regular file to copy, as with a folder in the store's place.
  bool copy_expected;
};

// Counts store copies only: the -wal and -shm files kept beside a copy are skipped, and a log set
// aside alone is named after "-wal", so it doesn't match the prefix.
std::vector<fs::path> copies_beside(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(file.filename().string() + ".damaged-") && !n.ends_with("-wal") && !n.ends_with("-shm")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// GoogleTest finds this by its name and argument type and prints the case name where it would
// otherwise dump the parameter's raw bytes.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class StoreDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(StoreDamage, FailsAtOnceNamingTheFileAndKeepsACopy) {
  const DamageCase& c = GetParam();
  test::ScratchFolder dir;
  const fs::path file = dir.file(testdb::kDbFile);
  c.damage(file);
  // Both snapshots have to be taken before the open, as they are the proof that it changed
  // nothing. A folder can't be read as a file, so it gets an empty string.
  const std::string before = fs::is_regular_file(file) ? read_all(file) : std::string();
  const std::string wal_before = fs::exists(file.string() + "-wal") ? read_all(file.string() + "-wal") : "";

  const auto started = std::chrono::steady_clock::now();
  auto db = Database::open(file, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(db);
  // Well under the connections' 5 s busy wait and the pool's 30 s: a damaged file fails at
  // once instead of waiting out either, with room for a loaded machine.
  EXPECT_LT(took, 4s) << "waited instead of failing at once";
  EXPECT_TRUE(db.error().is(CoreErrorKind::Database));
  // The empty file and the folder must come under the damage codes too, though SQLite by itself
  // would take a 0-byte file for a new database.
  EXPECT_TRUE(is_store_damage_code(sql_primary_code(db.error()))) << db.error().database_error()->code;
  const std::string prefix = "store damaged: " + file.string() + ": ";
  const std::string msg = db.error().cause_message();
  // The message is built as prefix, cause, then "; copy kept at " and the path, the last part only
  // when a copy was made. The checks at its start and end pin that order.
  EXPECT_TRUE(msg.starts_with(prefix + c.cause)) << msg;

  const auto copies = copies_beside(file);
  if (!c.copy_expected) {
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(msg.find("copy kept at"), std::string::npos) << msg;
    return;
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(msg.ends_with("; copy kept at " + copies[0].string())) << msg;
  EXPECT_EQ(read_all(copies[0]), before);
  EXPECT_EQ(read_all(file), before) << "the damaged file was written to";
  // The copy holds the same data as the store, so it must be readable and writable by the owner
  // only.
  EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  if (!wal_before.empty()) {
    EXPECT_EQ(read_all(copies[0].string() + "-wal"), wal_before);
    EXPECT_EQ(read_all(file.string() + "-wal"), wal_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreDamage,
    ::testing::Values(DamageCase{"Truncated",
                                 [](const fs::path& f) {
                                   make_store_with_history(f);
                                   // The header at the front survives, so SQLite still takes the
                                   // file for a database but finds that half the pages it counts
                                   // on are gone.
                                   fs::resize_file(f, fs::file_size(f) / 2);
                                 },
                                 "database disk image is malformed", true},
                      DamageCase{"RandomHeader",
                                 [](const fs::path& f) {
                                   make_store_with_history(f);
                                   // The SQLite header fills the first 100 bytes and begins with
                                   // the format's magic string; with it overwritten the file no
                                   // longer passes for a database.
                                   overwrite(f, 0, noise(100, 1));
                                 },
                                 "file is not a database", true},
                      DamageCase{"NoiseInEveryPage",
                                 [](const fs::path& f) {
                                   make_store_with_history(f);
                                   const auto size = fs::file_size(f);
                                   // The first pass, at offset 0, also destroys the header, which
                                   // is why the cause is "not a database" and not "malformed".
                                   // Seeding by offset gives each block different noise.
                                   for (std::uint64_t at = 0; at < size; at += 4096)
                                     overwrite(f, at, noise(512, unsigned(at)));
                                 },
                                 "file is not a database", true},
                      DamageCase{"NoiseMidFile",
                                 [](const fs::path& f) {
                                   make_store_with_history(f);
                                   // Clearing the low 12 bits rounds the midpoint down to a
                                   // multiple of 4096: 350,000 would become 348,160. The 8192
                                   // bytes then cover two whole 4096-byte blocks and leave the
                                   // header alone.
                                   overwrite(f, (fs::file_size(f) / 2) & ~std::uint64_t{4095}, noise(8192, 7));
                                 },
                                 "database disk image is malformed", true},
                      DamageCase{"ZeroLength", [](const fs::path& f) { std::ofstream(f, std::ios::binary).flush(); },
                                 "the file is empty (0 bytes)", true},
                      DamageCase{"FolderInItsPlace", [](const fs::path& f) { fs::create_directories(f / "x"); },
                                 "not a regular file", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A log of noise beside a whole store holds nothing SQLite would replay: it is set aside with
// its bytes, the store opens with its history, and the open says what it did.
TEST(StoreFiles, AGarbageWalIsSetAsideAndTheStoreOpens) {
  test::ScratchFolder dir;
  const fs::path file = dir.file(testdb::kDbFile);
  make_store_with_history(file);
  const std::string garbage = noise(65536, 3);
  // The temporary stream is destroyed at the end of the statement, so the bytes are in the file
  // before the store is opened.
  std::ofstream(file.string() + "-wal", std::ios::binary) << garbage;
  std::ofstream(file.string() + "-shm", std::ios::binary) << noise(32768, 4);

  auto db = Database::open(file, std::nullopt);
  ASSERT_TRUE(db) << db.error().display();
  // Key k2999 is the last row written, and 2999 % 26 is 9, so its value is 200 times 'j'.
  EXPECT_EQ(*db->get_setting("k2999"), std::string(200, static_cast<char>('a' + 2999 % 26)));
  ASSERT_TRUE(db->set_setting("after", "yes"));
  ASSERT_TRUE(db->set_aside_note().has_value());
  const std::string note = *db->set_aside_note();
  EXPECT_NE(note.find("set aside"), std::string::npos) << note;

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string n = e.path().filename().string();
    // The log set aside takes the log's own name plus ".damaged-", unlike a store copy, so the
    // check below that no store copy exists looks for something else.
    if (n.starts_with(file.filename().string() + "-wal.damaged-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_all(kept[0]), garbage);
  EXPECT_NE(note.find(kept[0].string()), std::string::npos) << note;
  EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(copies_beside(file).empty());

  // A whole store opens with nothing to say.
  db = Database::open(file, std::nullopt);
  ASSERT_TRUE(db) << db.error().display();
  // The note belongs to one open: the log was moved away earlier, so this handle has nothing to
  // report.
  EXPECT_FALSE(db->set_aside_note().has_value());
  EXPECT_EQ(*db->get_setting("after"), "yes");
}

TEST(StoreFiles, NewStoreIsOwnerOnlyAndALooseOneIsTightened) {
  test::ScratchFolder dir;
  // The test never creates this folder, so the open has to, with the right mode.
  const fs::path folder = dir.path() / "data";
  const fs::path file = folder / "vantorile.db";
  // The mask 07777 keeps the set-id and sticky bits in the comparison. EXPECT is used because
  // ASSERT can't appear in a function that returns a value.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  {
    auto db = Database::open(file, std::nullopt);
    ASSERT_TRUE(db) << db.error().display();
    // Writes before the modes are read, so that the -wal and -shm files exist to be checked.
    ASSERT_TRUE(db->set_setting("k", "v"));
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(file.string() + "-wal"), 0600u);
    EXPECT_EQ(mode(file.string() + "-shm"), 0600u);
  }
  ::chmod(folder.c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  auto db = Database::open(file, std::nullopt);
  ASSERT_TRUE(db) << db.error().display();
  // SQLite creates -wal and -shm with the mode of the main file, so a store still at 0644 when
  // they were made would show here as loose side files.
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(file.string() + "-wal"), 0600u);
  EXPECT_EQ(mode(file.string() + "-shm"), 0600u);
  EXPECT_EQ(*db->get_setting("k"), "v");
}

}  // namespace
}  // namespace vantorile::core
