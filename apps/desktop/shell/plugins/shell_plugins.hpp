#pragma once
// The plug-ins the page uses, registered on the plug-in router. Window and dialogs are the GTK
// ones in the windowed program and fakes in the headless one; handlers run on the main thread.
//
//   event|listen {event}                      -> listener id      event|unlisten {eventId} -> null
//   event|emit {event, payload?}              -> null (to every window)
//   app|name / version / identifier           -> text
//   window|title -> text; is_maximized, is_focused -> boolean; scale_factor -> number;
//   window|inner_size -> {width, height} (device pixels); start_dragging,
//   internal_toggle_maximize -> null
//   dialog|open {options} -> null | path | [path, ...]; save {options} -> null | path;
//   dialog|message {message, title?, kind?} -> true
//   path|resolve_directory {directory: "AppData", path?} -> path; join {paths} -> path;
//   basename {path, ext?}, dirname {path}, extname {path}, normalize {path}, resolve {paths},
//   is_absolute {path}
//   fs|mkdir {path, options: {recursive}}; exists {path} -> boolean; write_file {path, data
//   (base64)}; write_text_file {path, data}; remove {path, options: {recursive}}; rename
//   {oldPath, newPath}; copy_file {fromPath, toPath}; truncate {path, len}; stat / lstat {path}
//   -> {isFile, isDirectory, isSymlink, size, mtime, readonly}; size {path} -> bytes;
//   read_dir {path} -> [{name, isDirectory, isFile, isSymlink}]
//   shell|open {path} -> null
//   autostart|is_enabled -> boolean; enable, disable -> null

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "apps/desktop/commands/app_handle.hpp"
#include "apps/desktop/shell/plugins/plugin_router.hpp"
#include "core/json/json_instances.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_opener.hpp"

namespace vantorile::desktop {

class PluginWindow {
 public:
  virtual ~PluginWindow() = default;
  virtual std::string title() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::pair<int, int> inner_size() const = 0;  // device pixels
  // A move drag from the page's last button press; the error when there is none.
  [[nodiscard]] virtual std::expected<void, std::string> start_dragging() = 0;
  virtual void toggle_maximize() = 0;
};

// File pickers and message boxes; each answers once, when the user is done.
class PluginDialogs {
 public:
  virtual ~PluginDialogs() = default;
  virtual void open(nlohmann::json options, commands::AnswerFn answer) = 0;
  virtual void save(nlohmann::json options, commands::AnswerFn answer) = 0;
  virtual void message(nlohmann::json options, commands::AnswerFn answer) = 0;
};

struct ShellPluginDeps {
  std::shared_ptr<commands::AppHandle> app{};  // the data folder and the events
  std::shared_ptr<PluginWindow> window{};
  std::shared_ptr<PluginDialogs> dialogs{};
  std::shared_ptr<platform::FileOpener> opener{};
  std::shared_ptr<platform::Autostart> autostart{};
  std::shared_ptr<platform::Clipboard> clipboard{};  // empty: no clipboard-manager
};

void add_shell_plugins(PluginRouter& router, ShellPluginDeps deps);

// Writes `bytes` to `path` under a temporary name in the same folder, then renames it into place
// (a link at `path` is replaced, never followed).
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                                     std::string_view bytes);

}  // namespace vantorile::desktop
