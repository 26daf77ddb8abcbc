/*
 * Checks the command index and the way the dispatcher routes a call. A hand-kept list of names and
 * modes is compared with the live index, then a sweep calls the commands with arguments made from
 * their declared kinds, to show that a call reaches a body. The remaining tests cover what is
 * settled before a body runs: exact name matching, the plug-in prefix and the shared state a
 * command needs. Tests on the fixture start with a fresh service and state, so one may clear a
 * part of the state without disturbing the next.
 */
#include "apps/desktop/commands/command_table.hpp"

#include <set>

#include <gtest/gtest.h>

#include "tests/apps/desktop/commands/commands_fixture.hpp"

namespace vantorile::desktop::commands {
namespace {

using testing::CommandsFixture;

// The view points at string literals, which live as long as the program.
struct Named {
  std::string_view name;
  Mode mode;
};

// The page's command table, in its order.
constexpr Named kTable[] = {
    {"log_diag", Mode::Sync},
    {"confirm_quit", Mode::Sync},
    {"read_clipboard_files", Mode::Sync},
    {"send_text", Mode::Async},
    {"send_file", Mode::Async},
    {"send_folder", Mode::Async},
    {"respond_to_file", Mode::Async},
    {"cancel_transfer", Mode::Async},
    {"retry_transfer", Mode::Async},
    {"check_retry_source", Mode::Async},
    {"mark_paused_local", Mode::Async},
    {"mark_resumed_local", Mode::Async},
    {"cancel_paused_task", Mode::Async},
    {"recover_paused_tasks", Mode::Async},
    {"connect_to_device", Mode::Async},
    {"connect_by_ip", Mode::Async},
    {"has_active_transfers", Mode::Async},
    {"get_active_transfer_count", Mode::Async},
    {"get_folder_transfer_stats", Mode::Async},
    {"list_folder_workers", Mode::Async},
    {"fix_stale_transfers", Mode::Async},
    {"open_file", Mode::Async},
    {"open_file_folder", Mode::Async},
    {"save_file_as", Mode::Async},
    {"quick_file_info", Mode::Async},
    {"folder_recursive_size", Mode::Async},
    {"get_file_media_type", Mode::Async},
    {"get_file_thumbnail", Mode::Async},
    {"read_cached_thumbnail", Mode::Async},
    {"copy_path_to_clipboard", Mode::Async},
    {"read_clipboard_file_paths", Mode::Async},
    {"take_screenshot", Mode::Async},
    {"save_voice_recording", Mode::Async},
    {"list_sessions", Mode::Async},
    {"list_messages", Mode::Async},
    {"list_messages_by_device", Mode::Async},
    {"search_messages", Mode::Async},
    {"mark_read", Mode::Async},
    {"list_unread", Mode::Async},
    {"delete_message", Mode::Async},
    {"recall_message", Mode::Async},
    {"check_file_exists", Mode::Async},
    {"is_favorited", Mode::Async},
    {"list_favorites", Mode::Async},
    {"add_to_favorites", Mode::Async},
    {"add_group_favorite", Mode::Async},
    {"add_text_favorite", Mode::Async},
    {"add_file_favorite", Mode::Async},
    {"remove_from_favorites", Mode::Async},
    {"rename_favorite", Mode::Async},
    {"pin_favorite", Mode::Async},
    {"record_favorite_use", Mode::Async},
    {"check_favorites_status", Mode::Async},
    {"start_discovery", Mode::Async},
    {"stop_discovery", Mode::Async},
    {"list_discovered_devices", Mode::Async},
    {"list_recent_devices", Mode::Async},
    {"get_device_detail", Mode::Async},
    {"get_device_info", Mode::Async},
    {"delete_device", Mode::Async},
    {"set_device_muted", Mode::Async},
    {"set_device_hidden", Mode::Async},
    {"set_device_pinned", Mode::Async},
    {"update_device_remark", Mode::Async},
    {"get_local_ips", Mode::Async},
    {"qr_payload_for_self", Mode::Async},
    {"get_receive_dir", Mode::Async},
    {"set_receive_dir", Mode::Async},
    {"get_nickname", Mode::Async},
    {"set_nickname", Mode::Async},
    {"get_setting_value", Mode::Async},
    {"set_setting_value", Mode::Async},
    {"save_custom_avatar", Mode::Async},
    {"load_custom_avatar", Mode::Async},
    {"get_app_version", Mode::Async},
    {"run_diagnostics", Mode::Async},
    {"get_start_failure", Mode::Async},
    {"update_badge_count", Mode::Async},
    {"update_tray_tooltip", Mode::Async},
    {"ui_log", Mode::Async},
    {"fetch_link_preview", Mode::Async},
    {"power_keep_awake", Mode::Async},
    {"power_release", Mode::Async},
    {"power_status", Mode::Async},
};

// Together the checks prove that both sets are equal: the sizes match, the index holds no name
// twice, and each listed name is found, so with no repeats in kTable there is no room for an extra
// command.
TEST(CommandTable, HoldsExactlyThe84NamesWithTheirModes) {
  // Fails at compile time when the count and the list drift apart, so a new command has to be
  // entered here with its mode.
  static_assert(std::size(kTable) == kCommandCount);
  const auto& index = command_index();
  EXPECT_EQ(index.commands().size(), kCommandCount);
  std::set<std::string_view> seen;
  // insert reports false in second when the name was already there.
  for (const auto& c : index.commands()) EXPECT_TRUE(seen.insert(c.name).second) << "twice: " << c.name;
  for (const auto& [name, mode] : kTable) {
    const Command* c = index.find(name);
    // Fatal, because the pointer is dereferenced next.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->name, name);
    EXPECT_EQ(c->mode, mode) << name;
  }
}

// Builds every command's arguments from its declared kinds, so the call reaches the body.
nlohmann::json valid_args(const Command& c) {
  // Starts as an object, so a command without arguments gets {} and not null.
  nlohmann::json args = nlohmann::json::object();
  for (const auto& spec : c.args) {
    const std::string key(spec.key);
    switch (spec.kind) {
      case ArgKind::Text:
        args[key] = "x";
        break;
      case ArgKind::Boolean:
        args[key] = false;
        break;
      // Zero lies within the unsigned range and, given as a limit, asks for an empty page.
      case ArgKind::U32:
        args[key] = 0;
        break;
      case ArgKind::Texts:
        args[key] = nlohmann::json::array();
        break;
      case ArgKind::Value:
        args[key] = nullptr;
        break;
      case ArgKind::ConnectDevice:
        // The address is a loopback one, so an attempt to connect stays on this machine.
        args[key] = {{"id", "d"},         {"name", "n"}, {"platform", "linux"},
                     {"ip", "127.0.0.2"}, {"port", 1},   {"fingerprint", "f"}};
        break;
      default:
        break;  // optional kinds stay absent
    }
  }
  return args;
}

// Every name is routed: the answer is never "not found", and a command without a body says so.
TEST_F(CommandsFixture, EveryNameIsRoutedAndUnbuiltBodiesSayTheyAreNotBuilt) {
  // Commands that change shared state are left out of the sweep; they are routed like the rest
  // (the table test above finds them) and have tests of their own.
  const std::set<std::string_view> acts = {"confirm_quit", "fix_stale_transfers", "power_keep_awake", "power_release"};
  // Counts commands with neither a sync nor an async body; the closing check wants none.
  std::size_t not_built = 0;
  for (const auto& c : command_index().commands()) {
    if (acts.contains(c.name)) continue;
    // The values fit the kinds but name nothing real, so a body may well answer an error of its
    // own. That passes; just the routing errors are examined.
    auto a = call_text(std::string(c.name), valid_args(c));
    if (!a) {
      EXPECT_NE(a.error(), fmt::format("Command {} not found", c.name));
      // A command with no body has to say so in exactly these words, which keeps it apart from an
      // unknown name.
      if (!c.sync_body && !c.async_body) {
        EXPECT_EQ(a.error(), fmt::format("Command {} has no handler", c.name));
        ++not_built;
      }
    } else {
      // A successful answer can only be right if there was a body to give it.
      EXPECT_TRUE(c.sync_body || c.async_body) << c.name;
    }
  }
  // Every command of the table has its body now.
  EXPECT_EQ(not_built, 0u);
}

// Case, surrounding blanks, a missing or an added letter, an empty name and an overlong one all
// count as a different name; nothing is trimmed or folded.
TEST_F(CommandsFixture, NamesMatchExactlyAndWhole) {
  const std::vector<std::string> names = {"Send_file",
                                          "send_file ",
                                          "",
                                          "SEND_FILE",
                                          " send_file",
                                          "send_fil",
                                          "send_files",
                                          "send_file\n",
                                          std::string("log_diag\0x", 10),
                                          "a_name_longer_than_any_command_of_the_table"};
  // The entry with the NUL byte is built with its length, 8 letters + NUL + x = 10. Without the
  // length it would end at the NUL and become the valid log_diag.
  for (const auto& name : names) {
    // The arguments are supplied so that the name is what the refusal is about.
    auto a = call_text(name, {{"sessionId", "s"}, {"filePath", "p"}});
    ASSERT_FALSE(a) << name;
    // The name comes back unaltered, including its blanks, line break or NUL.
    EXPECT_EQ(a.error(), "Command " + name + " not found");
  }
}

// The prefix decides first. With no router set, a plug-in call is refused under its full name.
TEST_F(CommandsFixture, PluginCallsGoToThePluginRouterNeverToTheTable) {
  auto a = call_text("plugin:dialog|open");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "plugin command plugin:dialog|open is not allowed");
  // A table name behind the prefix is still a plug-in call.
  auto b = call_text("plugin:log_diag", {{"tag", "t"}, {"payload", "p"}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "plugin command plugin:log_diag is not allowed");

  // The router keeps a reference to this vector, so no plug-in call may follow once the test body
  // has ended.
  std::vector<std::string> routed;
  state().plugin_router = [&](std::string name, nlohmann::json args, AnswerFn answer) {
    routed.push_back(name);
    // The keys are given as b, a but read back as a, b, because the JSON object sorts them.
    answer(nlohmann::json{{"b", 1}, {"a", args}});
  };
  auto c = call_text("plugin:shell|open", {{"path", "x"}});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, R"({"a":{"path":"x"},"b":1})");
  // Takes the value entry point without arguments, to show that both entry points reach the
  // router.
  auto d = call_value("plugin:shell|open");
  ASSERT_TRUE(d) << d.error();
  // The router receives the whole name, prefix included.
  EXPECT_EQ(routed, (std::vector<std::string>{"plugin:shell|open", "plugin:shell|open"}));
}

// The refusal names both the missing part of the state and the command that needs it.
TEST_F(CommandsFixture, AMissingSharedStateIsRefusedBeforeTheBody) {
  state().keeper = nullptr;
  auto a = call_text("power_status");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "state `keeper` is not registered for command `power_status`");

  // The message uses the name quitConfirmed, not the spelling of the field.
  state().quit_confirmed = nullptr;
  auto b = call_text("confirm_quit");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "state `quitConfirmed` is not registered for command `confirm_quit`");
  // No exit was requested, which shows that the body did not run.
  EXPECT_EQ(app_->exit_requests, 0);

  // Clears just the state's pointer; the fixture holds its own, which its teardown uses to drain
  // the service.
  state().service = nullptr;
  auto c = call_text("list_sessions");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "state `service` is not registered for command `list_sessions`");
}

}  // namespace
}  // namespace vantorile::desktop::commands
