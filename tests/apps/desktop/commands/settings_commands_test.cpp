// The settings and receive folder commands through the dispatcher against a real store.

#include <fstream>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/db/database.hpp"
#include "core/db/sqlite.hpp"
#include "service/app/profile.hpp"
#include "service/app/session_layer.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"

namespace vantorile::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandsFixture;

// Commands go through the dispatcher as JSON, while row() reads the store directly, so a test can
// compare what a command answers with what was really written.
class SettingsCommands : public CommandsFixture {
 protected:
  // Failures and non-text answers become marker texts instead of ending the test, so expecting ""
  // proves that the command succeeded with a text and did not answer null.
  std::string get(const std::string& key) {
    auto a = call_value("get_setting_value", {{"key", key}});
    if (!a) return "<error: " + a.error() + ">";
    return a->is_string() ? a->get<std::string>() : "<not a text: " + a->dump() + ">";
  }
  // The ASSERT leaves only this helper, so after a failed write the calling test still runs on. A
  // successful write answers the JSON text "null".
  void set(const std::string& key, const std::string& value) {
    auto a = call_text("set_setting_value", {{"key", key}, {"value", value}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, "null");
  }
  // nullopt means there is no row and "" means a row with an empty text, a difference that get()
  // cannot show.
  std::optional<std::string> row(const std::string& key) { return store().get_setting(key).value(); }
  std::string receive_dir() { return call_value("get_receive_dir").value_or("<error>").get<std::string>(); }
};

TEST_F(SettingsCommands, MissingAndEmptyRowsBothAnswerEmpty) {
  EXPECT_EQ(get("never.written"), "");
  // Written straight to the store, so the empty row does not depend on how the set command treats
  // an empty value.
  ASSERT_TRUE(store().set_setting("stored.empty", ""));
  EXPECT_EQ(get("stored.empty"), "");
  set("theme", "dark");
  EXPECT_EQ(get("theme"), "dark");
  // Any key, any value.
  set("", "x");
  EXPECT_EQ(get(""), "x");
}

TEST_F(SettingsCommands, AvatarKeysSplitAndDerive) {
  set("avatar", "builtin:7");
  // One write fills three rows: the text as given, "builtin" from before the colon and "7" from
  // after it. The service puts the avatar together again for its handshake record.
  EXPECT_EQ(row("avatar"), "builtin:7");
  EXPECT_EQ(row("avatar_type"), "builtin");
  EXPECT_EQ(row("avatar_value"), "7");
  EXPECT_EQ(service().current_avatar(), "builtin:7");
  EXPECT_EQ(service::session_handshake_record(service()).avatar, "builtin:7");

  set("avatar", "xyz");
  // Both derived rows are emptied rather than left as they were. If "builtin" and "7" stayed from
  // the write before, the service would go on announcing the old avatar.
  EXPECT_EQ(row("avatar_type"), "");
  EXPECT_EQ(row("avatar_value"), "");
  EXPECT_EQ(service().current_avatar(), std::nullopt);
  EXPECT_EQ(service::local_device_info(service()).avatar, std::nullopt);

  // The page's route, without a thumbnail row.
  set("avatar_type", "custom");
  set("avatar_value", "custom_avatar.png");
  // The file name in avatar_value does not show up in the result: a custom avatar is the bare word
  // until a thumbnail row exists, then the word, a colon and the thumbnail's text.
  EXPECT_EQ(service().current_avatar(), "custom");
  set("avatar_thumbnail", "QUJD");
  EXPECT_EQ(service().current_avatar(), "custom:QUJD");
  EXPECT_EQ(get("avatar_thumbnail"), "QUJD");
}

TEST_F(SettingsCommands, ChunkSizeThatIsNotANumberKeepsTheDefault) {
  set("transfer.chunk_size_mb", "64");
  // The limit applies when the setting is read: 64 comes back as 16 MiB, 16777216 bytes.
  EXPECT_EQ(service().chunk_size_setting(), 16u * 1048576u);
  set("transfer.chunk_size_mb", "abc");
  EXPECT_EQ(row("transfer.chunk_size_mb"), "abc");
  // The row keeps "abc" as written, and reading it gives 2 MiB, 2097152 bytes, not the 16 MiB of
  // the value before.
  EXPECT_EQ(service().chunk_size_setting(), 2u * 1048576u);
}

TEST_F(SettingsCommands, ReceiveFolderChangesOnlyThroughItsCommand) {
  const std::string in_use = receive_dir();
  const fs::path elsewhere = service().config().data_dir / "elsewhere";
  set("receive_dir", elsewhere.string());
  // The general setter stores the row but does not switch the running service, so here the row and
  // the folder in use differ on purpose.
  EXPECT_EQ(row("receive_dir"), elsewhere.string());
  EXPECT_EQ(receive_dir(), in_use);

  const fs::path target = service().config().data_dir / "new" / "nested" / "in";
  // The dedicated command has three effects, each checked below: it creates all the missing levels
  // of the path, switches the folder in use and stores the row.
  ASSERT_EQ(call_text("set_receive_dir", {{"dir", target.string()}}).value_or("?"), "null");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(receive_dir(), target.string());
  EXPECT_EQ(service().storage_paths()->receive_dir_path(), target);
  EXPECT_EQ(row("receive_dir"), target.string());
}

TEST_F(SettingsCommands, ReceiveFolderMustBeAbsolute) {
  const std::string in_use = receive_dir();
  // May be nullopt if nothing was stored yet. Comparing the optional later also catches a refused
  // call that creates the row.
  const auto stored = row("receive_dir");
  const fs::path cwd = fs::current_path();
  // None of these starts with a slash. "~/x" belongs here because the tilde is expanded by a
  // shell, not by the file system.
  for (const std::string dir : {"", "rel/dir", "./here", "~/x"}) {
    auto a = call_text("set_receive_dir", {{"dir", dir}});
    ASSERT_FALSE(a) << dir;
    EXPECT_EQ(a.error(), "IO error: receive folder must be an absolute path");
    EXPECT_EQ(receive_dir(), in_use);
    EXPECT_EQ(row("receive_dir"), stored);
  }
  // Had a relative path been created before the check, "rel/dir" and "~/x" would have left folders
  // in the working directory.
  EXPECT_FALSE(fs::exists(cwd / "rel"));
  EXPECT_FALSE(fs::exists(cwd / "~"));
}

TEST_F(SettingsCommands, ReceiveFolderStoreFailureLeavesTheOldFolderInUse) {
  const std::string in_use = receive_dir();
  // A second connection to the service's own database file plants a trigger there, which makes a
  // real write fail without a fake store.
  auto raw = core::SqlConnection::open((service().config().data_dir / "vantorile.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(raw);
  // The trigger refuses only the receive_dir key, so other settings can still be written. The busy
  // timeout lets this connection wait up to five seconds for a lock held by the service.
  ASSERT_TRUE(
      raw->execute_batch("PRAGMA busy_timeout = 5000; CREATE TRIGGER refuse BEFORE INSERT ON settings "
                         "WHEN NEW.key = 'receive_dir' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  const fs::path target = service().config().data_dir / "refused";
  auto a = call_text("set_receive_dir", {{"dir", target.string()}});
  ASSERT_FALSE(a);
  // The prefix shows that the store refused the row, not that the folder was unusable. The path in
  // use must then be the old one, both for the command and for the storage paths.
  EXPECT_TRUE(a.error().starts_with("Database error: ")) << a.error();
  EXPECT_EQ(receive_dir(), in_use);
  EXPECT_EQ(service().storage_paths()->receive_dir_path(), fs::path(in_use));

  // A folder that cannot be made: the system's reason.
  ASSERT_TRUE(raw->execute_batch("DROP TRIGGER refuse;"));
  { std::ofstream(service().config().data_dir / "plain_file") << "x"; }
  // A regular file stands where a parent folder is needed, so creating the folder fails with "Not
  // a directory", for root as well.
  const fs::path under_file = service().config().data_dir / "plain_file" / "sub";
  a = call_text("set_receive_dir", {{"dir", under_file.string()}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(),
            fmt::format("IO error: receive folder \"{}\" cannot be created: Not a directory", under_file.string()));
  EXPECT_EQ(receive_dir(), in_use);
}

// A folder that cannot take files is refused when it is chosen, with its reason; nothing changes.
TEST_F(SettingsCommands, ReceiveFolderCandidatesAreCheckedWhenSet) {
  // Not const: each accepted folder becomes the new baseline for the refusals after it.
  std::string in_use = receive_dir();
  auto stored = row("receive_dir");
  const fs::path base = service().config().data_dir;
  { std::ofstream(base / "a_file") << "x"; }
  fs::create_directories(base / "read_only");
  // Read and search rights stay, so the folder can be opened and listed, and only creating a file
  // in it fails.
  fs::permissions(base / "read_only", fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = ::geteuid() == 0;  // modes do not stop root
  struct Case {
    std::string dir;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"/proc", R"(IO error: receive folder "/proc" is a system folder)"},
      {"/sys/kernel", R"(IO error: receive folder "/sys/kernel" is a system folder)"},
      {"/dev", R"(IO error: receive folder "/dev" is a system folder)"},
      {(base / "a_file").string(),
       fmt::format(R"(IO error: receive folder "{}" is not a folder)", (base / "a_file").string())},
      {(base / "read_only").string(),
       root ? ""
            : fmt::format(R"(IO error: receive folder "{}" is not writable: Permission denied)",
                          (base / "read_only").string())},
      {"relative/dir", "IO error: receive folder must be an absolute path"},
      {(base / "new" / "folder").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto a = call_text("set_receive_dir", {{"dir", c.dir}});
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(receive_dir(), c.dir);
      EXPECT_TRUE(fs::is_directory(c.dir));
      // The test file is gone again.
      EXPECT_TRUE(fs::is_empty(c.dir));
      // Order matters here. As root, "read_only" is accepted, so the refusal of "relative/dir"
      // after it must leave "read_only" in use and not the folder from the start of the test.
      in_use = receive_dir();
      stored = row("receive_dir");
      continue;
    }
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().starts_with(c.error)) << a.error();
    EXPECT_EQ(receive_dir(), in_use);
    EXPECT_EQ(row("receive_dir"), stored);
  }
  fs::permissions(base / "read_only", fs::perms::owner_all);
}

TEST_F(SettingsCommands, ArgumentsMustBeTexts) {
  // In order: a number as key, a boolean as value, no value at all, and null as folder. All must
  // fail while the arguments are read, before the command does anything.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, json>>{{"get_setting_value", {{"key", 1}}},
                                                 {"set_setting_value", {{"key", "theme"}, {"value", true}}},
                                                 {"set_setting_value", {{"key", "theme"}}},
                                                 {"set_receive_dir", {{"dir", nullptr}}}}) {
    auto a = call_text(name, args);
    ASSERT_FALSE(a) << name;
    EXPECT_TRUE(a.error().starts_with("invalid args `")) << a.error();
  }
  // Two of the calls named a valid key beside a bad or missing value, and neither may have left a
  // row.
  EXPECT_EQ(row("theme"), std::nullopt);
}

}  // namespace
}  // namespace vantorile::desktop::commands
