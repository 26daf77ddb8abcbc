// The plug-in router: the allow-list, who may call, and the plug-ins behind it.

#include "apps/desktop/shell/plugins/plugin_router.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/desktop/shell/plugins/headless_plugins.hpp"
#include "apps/desktop/shell/plugins/plugin_allow_list.hpp"
#include "apps/desktop/shell/plugins/shell_plugins.hpp"
#include "core/base/base64.hpp"
#include "platform/autostart.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The caller that the router admits. Changing either the window name or the flag is enough to be
// refused.
const PluginCaller kPage{"main", true};

commands::Answer call(const PluginRouter& r, const std::string& key, json args = json::object(),
                      const PluginCaller& caller = kPage) {
  // The callback writes to this local by reference, so the helper suits only commands that answer
  // before route returns; one that has not answered fails the check and yields a stand-by error.
  std::optional<commands::Answer> got;
  r.route(caller, key, std::move(args), [&](commands::Answer a) { got = std::move(a); });
  EXPECT_TRUE(got.has_value()) << key << " did not answer at once";
  return got.value_or(std::unexpected(std::string("(no answer)")));
}

TEST(PluginAllowList, HoldsExactlyThePagesCommandsPerModule) {
  const auto keys = plugin_allow_list();
  EXPECT_EQ(keys.size(), 115u);
  std::map<std::string, int> per_module;
  for (const auto k : keys) {
    ASSERT_TRUE(k.starts_with("plugin:")) << k;
    // The prefix is 7 characters long, so the module name runs from there to the bar: in
    // plugin:fs|write_file the bar is at 9, and 9 - 7 = 2 characters give fs.
    per_module[std::string(k.substr(7, k.find('|') - 7))]++;
  }
  // The fourteen counts add up to the 115 keys above, so adding or dropping a command means
  // changing both numbers.
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 7},
                                                    {"autostart", 3},
                                                    {"clipboard-manager", 3},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"fs", 16},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"shell", 1},
                                                    {"tray", 11},
                                                    {"webview", 4},
                                                    {"window", 27}}));
  for (const auto k : {"plugin:window|start_dragging", "plugin:fs|write_file", "plugin:path|resolve_directory",
                       "plugin:shell|open", "plugin:clipboard-manager|read_image"}) {
    EXPECT_TRUE(plugin_key_allowed(k)) << k;
  }
  // The first twelve are real-looking commands that the page may not use. The last four show that
  // a key must match exactly: a trailing space, another letter case, an empty command and a bare
  // prefix all fail.
  for (const auto k : {"plugin:window|close", "plugin:window|set_size", "plugin:window|minimize", "plugin:window|show",
                       "plugin:window|hide", "plugin:window|create", "plugin:fs|read_file", "plugin:fs|read_text_file",
                       "plugin:fs|open", "plugin:fs|read", "plugin:fs|seek", "plugin:shell|execute",
                       "plugin:fs|write_file ", "plugin:FS|write_file", "plugin:fs|", "plugin:"}) {
    EXPECT_FALSE(plugin_key_allowed(k)) << k;
  }
}

TEST(PluginRouter, RefusesOffTheListOrFromAnotherCallerBeforeAnyHandlerRuns) {
  PluginRouter r;
  int ran = 0;
  // Two of these keys are off the list, yet get a handler all the same. Their refusal can then
  // come only from the list, and ran would show a handler that was reached.
  for (const auto key : {"plugin:window|close", "plugin:fs|read_file", "plugin:fs|write_file", "plugin:window|title"}) {
    r.add(key, [&ran](json, commands::AnswerFn answer) {
      ++ran;
      answer(json(nullptr));
    });
  }
  struct Case {
    std::string key;
    PluginCaller caller;
  };
  // The first three fail on the key with the right caller, the last three on the caller with a
  // listed key. One of them, set_size, has no handler, yet is answered like the rest: the list is
  // consulted before the handlers.
  const std::vector<Case> refused{
      {"plugin:window|close", kPage},
      {"plugin:window|set_size", kPage},
      {"plugin:fs|read_file", kPage},
      {"plugin:fs|write_file", {"other", true}},
      {"plugin:fs|write_file", {"main", false}},
      {"plugin:window|title", {"", true}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call(r, c.key, json::object(), c.caller),
              commands::Answer(std::unexpected("plugin command " + c.key + " is not allowed")))
        << c.key << " from " << c.caller.window;
  }
  EXPECT_EQ(ran, 0);
  // The same key that was refused to a nameless window runs for the page, so the refusal was about
  // the caller.
  EXPECT_EQ(call(r, "plugin:window|title"), commands::Answer(json(nullptr)));
  EXPECT_EQ(ran, 1);
  // Admitted, nothing to serve here.
  for (const auto key : {"plugin:menu|new", "plugin:tray|set_icon", "plugin:image|from_bytes",
                         "plugin:webview|internal_toggle_devtools", "plugin:resources|close"}) {
    EXPECT_EQ(call(r, key),
              commands::Answer(std::unexpected("plugin command " + std::string(key) + " is not available")));
  }
  // The router for one caller keeps that caller.
  std::optional<commands::Answer> got;
  // The page could use this key just above, so the refusal shows that the returned function
  // carries its own caller along.
  r.for_caller({"other", true})("plugin:window|title", json::object(), [&](commands::Answer a) { got = a; });
  EXPECT_EQ(got, commands::Answer(std::unexpected(std::string("plugin command plugin:window|title is not allowed"))));
}

// A fake application that names the data folder.
class FolderApp final : public commands::AppHandle {
 public:
  // Without a folder, app_data_dir fails with the unknown-path text, which is how a test plays a
  // system that has no data folder.
  explicit FolderApp(std::optional<fs::path> dir) : dir_(std::move(dir)) {}
  void request_exit(int) override {}
  bool has_window(std::string_view) const override { return true; }
  commands::ShellResult show_window(std::string_view) override { return {}; }
  commands::ShellResult hide_window(std::string_view) override { return {}; }
  commands::ShellResult set_badge_count(std::string_view, std::optional<std::int64_t>) override { return {}; }
  bool has_tray(std::string_view) const override { return true; }
  commands::ShellResult set_tray_tooltip(std::string_view, std::optional<std::string>) override { return {}; }
  commands::ShellResult set_tray_title(std::string_view, std::optional<std::string>) override { return {}; }
  commands::ShellResult set_tray_icon(std::string_view, commands::RgbaImage) override { return {}; }
  std::expected<fs::path, std::string> app_data_dir() const override {
    if (!dir_) return std::unexpected(std::string(commands::kUnknownPathText));
    return *dir_;
  }
  void emit(std::string_view event, std::string payload) override {
    emitted.emplace_back(std::string(event), std::move(payload));
  }
  // Events in the order they were emitted, each as its name and payload text.
  std::vector<std::pair<std::string, std::string>> emitted;

 private:
  std::optional<fs::path> dir_;
};

// A router with the shell plug-ins over fakes and a scratch folder. The scratch folder comes first
// because the paths after it are built from it, and the router comes last because the constructor
// hands it the other members.
struct Plugged {
  test::ScratchFolder scratch;
  fs::path appdata = scratch.path() / "data" / "com.vantorile.desktop";
  std::shared_ptr<FolderApp> app = std::make_shared<FolderApp>(appdata);
  // Held here as well as by the plug-ins, so a test can ask afterwards which addresses were
  // opened.
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  // The space in the program path is deliberate: the autostart entry is only right if it quotes
  // the path.
  std::shared_ptr<platform::Autostart> autostart = platform::make_xdg_autostart(
      scratch.path() / "config" / "autostart", "Vantorile", "/opt/Van torile/bin/vantorile");
  PluginRouter router;
  Plugged() {
    add_shell_plugins(router, {.app = app,
                               .window = nullptr,
                               .dialogs = std::make_shared<FakeDialogs>(),
                               .opener = opener,
                               .autostart = autostart});
  }
};

std::string b64(std::string_view s) { return core::base64_encode(s); }

TEST(ShellPlugins, FsWritesOnlyBelowTheDataFolderAndAtomically) {
  Plugged p;
  const auto dir = p.appdata.string();
  EXPECT_EQ(
      call(p.router, "plugin:fs|mkdir", {{"path", dir + "/paste/2024-05-01"}, {"options", {{"recursive", true}}}}),
      commands::Answer(json(nullptr)));
  EXPECT_EQ(call(p.router, "plugin:fs|exists", {{"path", dir + "/paste/2024-05-01"}}), commands::Answer(json(true)));
  EXPECT_EQ(call(p.router, "plugin:fs|exists", {{"path", dir + "/paste/none"}}), commands::Answer(json(false)));
  // The data travels as base64 text. The explicit length 6 keeps the NUL and the x after it, which
  // would be lost if the literal were read as a C string; the file read back below must hold the
  // same 6 bytes.
  EXPECT_EQ(call(p.router, "plugin:fs|write_file",
                 {{"path", dir + "/paste/2024-05-01/a.png"}, {"data", b64(std::string_view("\x89PNG\0x", 6))}}),
            commands::Answer(json(nullptr)));
  std::ifstream in(p.appdata / "paste" / "2024-05-01" / "a.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x89PNG\0x", 6));
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.appdata / "paste" / "2024-05-01"), fs::directory_iterator()), 1);

  // A link inside the folder that leads out.
  fs::create_directories(p.scratch.path() / "Documents");
  // A path through this link begins with the data folder as text but ends up outside it, so
  // comparing the text alone would let it pass.
  fs::create_directory_symlink(p.scratch.path() / "Documents", p.appdata / "docs");
  // Each way out is tried: plain outside paths, a climb with two dots, the link, and a relative
  // path. Commands with two paths need both inside: the rename starts inside and ends outside, the
  // copy the other way round.
  const std::vector<std::pair<std::string, json>> refused{
      {"plugin:fs|write_file", {{"path", (p.scratch.path() / "Downloads" / "x.png").string()}, {"data", b64("x")}}},
      {"plugin:fs|write_file", {{"path", (p.scratch.path() / "Documents" / "x.png").string()}, {"data", b64("x")}}},
      {"plugin:fs|write_file", {{"path", dir + "/../x"}, {"data", b64("x")}}},
      {"plugin:fs|write_file", {{"path", dir + "/docs/x.png"}, {"data", b64("x")}}},
      {"plugin:fs|write_file", {{"path", "paste/x.png"}, {"data", b64("x")}}},
      {"plugin:fs|mkdir", {{"path", dir + "/docs/new"}, {"options", {{"recursive", true}}}}},
      {"plugin:fs|exists", {{"path", "/etc/passwd"}}},
      {"plugin:fs|remove", {{"path", dir + "/.."}, {"options", {{"recursive", true}}}}},
      {"plugin:fs|rename", {{"oldPath", dir + "/paste"}, {"newPath", (p.scratch.path() / "stolen").string()}}},
      {"plugin:fs|copy_file", {{"fromPath", "/etc/hostname"}, {"toPath", dir + "/h"}}},
      {"plugin:fs|read_dir", {{"path", dir + "/docs"}}},
  };
  for (const auto& [key, args] : refused) {
    const auto got = call(p.router, key, args);
    ASSERT_FALSE(got.has_value()) << key << " " << args;
    EXPECT_TRUE(got.error().starts_with("forbidden path: ")) << got.error();
  }
  // An error answer alone does not prove that nothing was written, so the disk is checked too;
  // this folder would hold anything written directly or through the link.
  EXPECT_TRUE(fs::is_empty(p.scratch.path() / "Documents"));
  EXPECT_FALSE(fs::exists(p.scratch.path() / "x"));
  EXPECT_FALSE(fs::exists(p.scratch.path() / "stolen"));
  // Either the refused rename or the refused removal of the parent folder would have taken this
  // one away.
  EXPECT_TRUE(fs::exists(p.appdata / "paste"));

  // A write through a bad argument fails without a file.
  const auto bad = call(p.router, "plugin:fs|write_file", {{"path", dir + "/b.bin"}, {"data", "***"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(fs::exists(p.appdata / "b.bin"));
}

TEST(ShellPlugins, PathCommandsAndTheDataFolder) {
  Plugged p;
  EXPECT_EQ(call(p.router, "plugin:path|resolve_directory", {{"directory", "AppData"}}),
            commands::Answer(json(p.appdata.string())));
  // In the first join the parts make /a/b/../c/d.png, and the two dots cancel b, leaving
  // /a/c/d.png. An absolute part discards what stands before it, so a and /b give /b. An extension
  // is only what follows the last dot, and normalising drops the trailing slash.
  const std::vector<std::tuple<std::string, json, json>> cases{
      {"plugin:path|join", {{"paths", {"/a", "b/", "../c", "d.png"}}}, "/a/c/d.png"},
      {"plugin:path|join", {{"paths", {"a", "/b"}}}, "/b"},
      {"plugin:path|basename", {{"path", "/a/b/c.tar.gz"}}, "c.tar.gz"},
      {"plugin:path|basename", {{"path", "/a/b/c.png"}, {"ext", ".png"}}, "c"},
      {"plugin:path|dirname", {{"path", "/a/b/c.png"}}, "/a/b"},
      {"plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"plugin:path|is_absolute", {{"path", "/a"}}, true},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, false},
      {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
  };
  for (const auto& [key, args, want] : cases)
    EXPECT_EQ(call(p.router, key, args), commands::Answer(want)) << key << args;
  // A name without an extension is an error, not an empty answer.
  EXPECT_FALSE(call(p.router, "plugin:path|extname", {{"path", "/a/b"}}).has_value());

  PluginRouter homeless;
  add_shell_plugins(homeless, {.app = std::make_shared<FolderApp>(std::nullopt)});
  EXPECT_EQ(call(homeless, "plugin:path|resolve_directory", {{"directory", "AppData"}}),
            commands::Answer(std::unexpected(std::string("unknown path"))));
  // With no data folder to measure against, even an existing path cannot be judged, so the answer
  // is unknown path and not forbidden path.
  EXPECT_EQ(call(homeless, "plugin:fs|exists", {{"path", "/tmp"}}),
            commands::Answer(std::unexpected(std::string("unknown path"))));
}

TEST(ShellPlugins, ShellOpenPassesOnlyWebMailAndPhoneAddresses) {
  Plugged p;
  EXPECT_EQ(call(p.router, "plugin:shell|open", {{"path", "https://example.com/a?b"}}),
            commands::Answer(json(nullptr)));
  EXPECT_EQ(call(p.router, "plugin:shell|open", {{"path", "mailto:x@example.com"}}), commands::Answer(json(nullptr)));
  // Refused are a file address, a bare path, a web address with no host, and one led by a dash,
  // which a command-line opener could take for an option.
  for (const auto target : {"file:///etc/passwd", "/etc", "http://", "-https://x.example"}) {
    EXPECT_FALSE(call(p.router, "plugin:shell|open", {{"path", target}}).has_value()) << target;
  }
  // The list holds the two accepted addresses in call order and nothing else, so the refused ones
  // never reached the opener.
  EXPECT_EQ(p.opener->opened(), (std::vector<std::string>{"https://example.com/a?b", "mailto:x@example.com"}));
}

TEST(ShellPlugins, AutostartWritesAValidEntryRunningThisProgramAndRemovesIt) {
  Plugged p;
  EXPECT_EQ(call(p.router, "plugin:autostart|is_enabled"), commands::Answer(json(false)));
  EXPECT_EQ(call(p.router, "plugin:autostart|disable"), commands::Answer(json(nullptr))) << "nothing to remove is fine";
  EXPECT_EQ(call(p.router, "plugin:autostart|enable"), commands::Answer(json(nullptr)));
  EXPECT_EQ(call(p.router, "plugin:autostart|is_enabled"), commands::Answer(json(true)));
  const auto entry = p.autostart->entry_path();
  EXPECT_EQ(entry, p.scratch.path() / "config" / "autostart" / "Vantorile.desktop");
  std::ifstream in(entry);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // Unquoted, the space would end the program name at /opt/Van. The newline in the searched text
  // makes sure that nothing follows the closing quote.
  EXPECT_NE(text.find("Exec=\"/opt/Van torile/bin/vantorile\"\n"), std::string::npos) << text;
  // The shell finds out whether the validator is installed. A missing one is reported as a
  // failure, not skipped, so the entry cannot go unvalidated unnoticed.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0) << text;
  } else {
    ADD_FAILURE() << "desktop-file-validate (desktop-file-utils) is not installed";
  }
  EXPECT_EQ(call(p.router, "plugin:autostart|disable"), commands::Answer(json(nullptr)));
  // Disabling deletes the entry file itself; it is not kept with a mark that turns it off.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call(p.router, "plugin:autostart|is_enabled"), commands::Answer(json(false)));
}

TEST(Autostart, ExecQuotesWhatTheEntryFormatReserves) {
  // Two rules apply in turn. Inside quotes, a dollar, backtick, quote or backslash gets a
  // backslash before it; then each backslash is doubled, as in any string of a desktop entry. So $
  // becomes \\$ and one backslash becomes four. A percent sign is doubled because it would
  // otherwise start a field code.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr/bin/vantorile", R"(Exec="/usr/bin/vantorile")"},
      {"/opt/a$b`c\"d/v", R"(Exec="/opt/a\\$b\\`c\\"d/v")"},
      {"/opt/back\\slash/v", R"(Exec="/opt/back\\\\slash/v")"},
      {"/opt/100%/v", R"(Exec="/opt/100%%/v")"},
  };
  for (const auto& [program, line] : cases) {
    const auto text = platform::autostart_entry_text("Vantorile", program);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find(line + "\n"), std::string::npos) << *text;
  }
  // The format has one line per key, so a newline in the path would cut the Exec line short; no
  // text is produced at all.
  EXPECT_FALSE(platform::autostart_entry_text("Vantorile", "/opt/a\nb").has_value());
}

}  // namespace
}  // namespace vantorile::desktop
