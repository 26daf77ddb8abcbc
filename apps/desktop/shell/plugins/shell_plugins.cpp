/*
 * Registers the plug-in commands on a router, over one shared object that holds the dependencies.
 * A handler made by sync() checks its arguments, does its work on the calling thread and returns
 * an answer or an error text, while dialog handlers pass the answer on to be given later. File
 * commands first turn their path arguments into checked ones through scoped(). Commands whose
 * window, opener, dialogs, clipboard or autostart is absent are not added, so the router reports
 * them as not available. write_file and write_text_file both end in write_file_atomically.
 */
#include "apps/desktop/shell/plugins/shell_plugins.hpp"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <unistd.h>

#include <fmt/format.h>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/plugins/plugin_scope.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "core/base/base64.hpp"
#include "core/base/log.hpp"

namespace vantorile::desktop {

namespace fs = std::filesystem;
using json = nlohmann::json;
using commands::Answer;

namespace {

using Args = const json&;

std::string bad_arg(std::string_view key, std::string_view cmd, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why);
}

std::expected<std::string, std::string> text_arg(Args args, std::string_view key, std::string_view cmd) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::unexpected(bad_arg(key, cmd, "missing required key"));
  if (!it->is_string()) return std::unexpected(bad_arg(key, cmd, "expected a string"));
  return it->get<std::string>();
}

// One entry that is not a string refuses the whole list; an empty list is accepted.
std::expected<std::vector<std::string>, std::string> texts_arg(Args args, std::string_view key, std::string_view cmd) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return std::unexpected(bad_arg(key, cmd, "expected a list of strings"));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(bad_arg(key, cmd, "expected a list of strings"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Reads a flag in the nested "options" object; anything but a real true, such as 1 or "true",
// counts as false.
bool option_flag(Args args, std::string_view key) {
  const auto it = args.find("options");
  if (it == args.end() || !it->is_object()) return false;
  const auto f = it->find(key);
  return f != it->end() && f->is_boolean() && f->get<bool>();
}

std::string path_text(const fs::path& p) { return p.string(); }

// A synchronous plug-in body: the answer or the error text.
using Body = std::function<Answer(Args)>;

// Wraps a body that returns its answer into a handler that passes it on. Exceptions become error
// texts, which stat_record and the std::filesystem calls without an error_code rely on.
PluginHandler sync(Body body) {
  return [body = std::move(body)](json args, commands::AnswerFn answer) {
    Answer out;
    try {
      out = body(args);
    } catch (const std::exception& e) {
      out = std::unexpected(std::string(e.what()));
    }
    // Outside the try block, so an exception thrown by the answer itself cannot lead to a second
    // answer.
    answer(std::move(out));
  };
}

std::string io_error(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return fmt::format("failed to {} {}: {}", what, p.string(), ec.message());
}

// With `follow` the type and permissions are those of a link's target, without it those of the
// link itself, so isSymlink can be true only for lstat. A failure is thrown and becomes an error
// answer in sync().
json stat_record(const fs::path& p, bool follow) {
  std::error_code ec;
  const auto st = follow ? fs::status(p, ec) : fs::symlink_status(p, ec);
  if (ec) throw std::runtime_error(io_error("stat", p, ec));
  const bool is_file = st.type() == fs::file_type::regular;
  json out;
  out["isFile"] = is_file;
  out["isDirectory"] = st.type() == fs::file_type::directory;
  out["isSymlink"] = st.type() == fs::file_type::symlink;
  out["size"] = is_file ? static_cast<std::uint64_t>(fs::file_size(p, ec)) : 0;
  const auto t = fs::last_write_time(p, ec);
  // An unreadable time is reported as null and does not fail the whole record.
  if (ec) {
    out["mtime"] = nullptr;
  } else {
    // The file clock may have its own epoch, so the time is moved to the system clock before it
    // becomes milliseconds since 1970.
    const auto sys = std::chrono::file_clock::to_sys(t);
    out["mtime"] = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  }
  // Looks at the owner's write bit alone: mode 0444 is read-only, 0644 is not, whoever runs the
  // process.
  out["readonly"] = (st.permissions() & fs::perms::owner_write) == fs::perms::none;
  return out;
}

class Plugins {
 public:
  explicit Plugins(ShellPluginDeps deps) : d_(std::move(deps)) {}

  // The fs path of `key`, checked against the data folder.
  std::expected<fs::path, std::string> scoped(Args args, std::string_view key, std::string_view cmd) const {
    auto text = text_arg(args, key, cmd);
    if (!text) return std::unexpected(text.error());
    // The root is asked for on each call, from the platform when there is no app handle.
    auto root = d_.app ? d_.app->app_data_dir() : commands::platform_app_data_dir();
    if (!root) return std::unexpected(root.error());
    return fs_scope_path(*text, *root);
  }

  ShellPluginDeps d_;
  std::atomic<std::uint64_t> next_listener{1};
};

void add_path_plugins(PluginRouter& r, const std::shared_ptr<Plugins>& p) {
  r.add("plugin:path|resolve_directory", sync([p](Args args) -> Answer {
          auto dir = text_arg(args, "directory", "resolve_directory");
          if (!dir) return std::unexpected(dir.error());
          if (*dir != "AppData") return std::unexpected(fmt::format("unsupported directory {}", *dir));
          auto root = p->d_.app ? p->d_.app->app_data_dir() : commands::platform_app_data_dir();
          if (!root) return std::unexpected(root.error());
          fs::path out = *root;
          // An absolute `path` replaces the folder, as path appending does. The result is only
          // text: the fs commands check their paths themselves.
          if (const auto it = args.find("path"); it != args.end() && it->is_string()) out /= it->get<std::string>();
          return path_text(folded(out));
        }));
  r.add("plugin:path|join", sync([](Args args) -> Answer {
          auto parts = texts_arg(args, "paths", "join");
          if (!parts) return std::unexpected(parts.error());
          fs::path out;
          for (const auto& part : *parts) out /= part;
          const auto n = folded(out);
          return n.empty() ? std::string(".") : path_text(n);
        }));
  r.add("plugin:path|resolve", sync([](Args args) -> Answer {
          auto parts = texts_arg(args, "paths", "resolve");
          if (!parts) return std::unexpected(parts.error());
          fs::path out = fs::current_path();
          // Starts from the working directory; an absolute part discards what came before, so "a",
          // "/b", "c" gives /b/c.
          for (const auto& part : *parts) out /= part;
          return path_text(folded(out));
        }));
  r.add("plugin:path|normalize", sync([](Args args) -> Answer {
          auto path = text_arg(args, "path", "normalize");
          if (!path) return std::unexpected(path.error());
          const auto n = folded(*path);
          return n.empty() ? std::string(".") : path_text(n);
        }));
  r.add("plugin:path|basename", sync([](Args args) -> Answer {
          auto path = text_arg(args, "path", "basename");
          if (!path) return std::unexpected(path.error());
          std::string name = folded(*path).filename().string();
          // The root has no file name, and a `..` that could not be folded names no entry.
          if (name.empty() || name == "..") return std::unexpected(std::string("Couldn't get the basename"));
          if (const auto it = args.find("ext"); it != args.end() && it->is_string()) {
            const auto ext = it->get<std::string>();
            // The extension is cut as plain text, dot included: "report.txt" with ".txt" gives
            // "report". A name equal to the extension stays whole, so the answer is not empty.
            if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
          }
          return name;
        }));
  r.add("plugin:path|dirname", sync([](Args args) -> Answer {
          auto path = text_arg(args, "path", "dirname");
          if (!path) return std::unexpected(path.error());
          const auto n = folded(*path);
          // "/" has no parent to give; "/a" answers "/" and the bare name "a" answers ".".
          if (!n.has_relative_path()) return std::unexpected(std::string("Couldn't get the parent directory"));
          const auto parent = n.parent_path();
          return parent.empty() ? std::string(".") : path_text(parent);
        }));
  r.add("plugin:path|extname", sync([](Args args) -> Answer {
          auto path = text_arg(args, "path", "extname");
          if (!path) return std::unexpected(path.error());
          const auto ext = folded(*path).extension().string();
          // The extension includes its dot, so a size below 2 means none or a lone dot: "a.tar.gz"
          // gives "gz", while "a." and ".profile" fail.
          if (ext.size() < 2) return std::unexpected(std::string("Couldn't get the extension of the file"));
          return ext.substr(1);
        }));
  r.add("plugin:path|is_absolute", sync([](Args args) -> Answer {
          auto path = text_arg(args, "path", "is_absolute");
          if (!path) return std::unexpected(path.error());
          return fs::path(*path).is_absolute();
        }));
}

void add_fs_plugins(PluginRouter& r, const std::shared_ptr<Plugins>& p) {
  r.add("plugin:fs|mkdir", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "mkdir");
          if (!path) return std::unexpected(path.error());
          std::error_code ec;
          if (option_flag(args, "recursive")) {
            fs::create_directories(*path, ec);
          } else if (!fs::create_directory(*path, ec) && !ec) {
            // create_directory returns false without an error when the folder is already there; a
            // plain mkdir must report that, while a recursive one accepts it.
            ec = std::make_error_code(std::errc::file_exists);
          }
          if (ec) return std::unexpected(io_error("create directory", *path, ec));
          return nullptr;
        }));
  r.add("plugin:fs|exists", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "exists");
          if (!path) return std::unexpected(path.error());
          std::error_code ec;
          // Asks about the name itself, so a dangling link exists.
          return fs::exists(fs::symlink_status(*path, ec));
        }));
  r.add("plugin:fs|write_file", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "write_file");
          if (!path) return std::unexpected(path.error());
          auto data = text_arg(args, "data", "write_file");
          if (!data) return std::unexpected(data.error());
          // Decoded before any file is touched, so bad input leaves an existing file as it was.
          auto bytes = core::base64_decode(*data);
          if (!bytes) return std::unexpected(bad_arg("data", "write_file", "not base64: " + bytes.error()));
          auto done = write_file_atomically(
              *path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
          if (!done) return std::unexpected(done.error());
          return nullptr;
        }));
  r.add("plugin:fs|write_text_file", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "write_text_file");
          if (!path) return std::unexpected(path.error());
          auto data = text_arg(args, "data", "write_text_file");
          if (!data) return std::unexpected(data.error());
          auto done = write_file_atomically(*path, *data);
          if (!done) return std::unexpected(done.error());
          return nullptr;
        }));
  r.add("plugin:fs|remove", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "remove");
          if (!path) return std::unexpected(path.error());
          std::error_code ec;
          if (option_flag(args, "recursive")) {
            fs::remove_all(*path, ec);
          } else if (!fs::remove(*path, ec) && !ec) {
            // remove() returns false without an error for a missing path, which becomes an error
            // here; remove_all() takes nothing to remove as success.
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
          }
          if (ec) return std::unexpected(io_error("remove", *path, ec));
          return nullptr;
        }));
  r.add("plugin:fs|rename", sync([p](Args args) -> Answer {
          auto from = p->scoped(args, "oldPath", "rename");
          if (!from) return std::unexpected(from.error());
          auto to = p->scoped(args, "newPath", "rename");
          if (!to) return std::unexpected(to.error());
          std::error_code ec;
          // An existing file at the new path is replaced, as POSIX rename does. An error names the
          // old path only.
          fs::rename(*from, *to, ec);
          if (ec) return std::unexpected(io_error("rename", *from, ec));
          return nullptr;
        }));
  r.add("plugin:fs|copy_file", sync([p](Args args) -> Answer {
          auto from = p->scoped(args, "fromPath", "copy_file");
          if (!from) return std::unexpected(from.error());
          auto to = p->scoped(args, "toPath", "copy_file");
          if (!to) return std::unexpected(to.error());
          std::error_code ec;
          fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
          if (ec) return std::unexpected(io_error("copy", *from, ec));
          return nullptr;
        }));
  r.add("plugin:fs|truncate", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "truncate");
          if (!path) return std::unexpected(path.error());
          // Without a `len` held as an unsigned integer the length stays 0, which empties the
          // file. A length beyond the current size extends the file with zeros.
          std::uint64_t len = 0;
          if (const auto it = args.find("len"); it != args.end() && it->is_number_unsigned())
            len = it->get<std::uint64_t>();
          std::error_code ec;
          fs::resize_file(*path, len, ec);
          if (ec) return std::unexpected(io_error("truncate", *path, ec));
          return nullptr;
        }));
  r.add("plugin:fs|stat", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "stat");
          if (!path) return std::unexpected(path.error());
          return stat_record(*path, true);
        }));
  r.add("plugin:fs|lstat", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "lstat");
          if (!path) return std::unexpected(path.error());
          return stat_record(*path, false);
        }));
  r.add("plugin:fs|size", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "size");
          if (!path) return std::unexpected(path.error());
          std::error_code ec;
          std::uint64_t total = 0;
          if (fs::is_directory(*path, ec)) {
            // Adds up the regular files at every depth; folders reached through links are not
            // entered. A failed step sets `ec`, which ends the loop and is answered as an error in
            // place of a partial total.
            for (auto it = fs::recursive_directory_iterator(*path, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
              if (it->is_regular_file(ec)) total += it->file_size(ec);
            }
          } else {
            total = fs::file_size(*path, ec);
          }
          if (ec) return std::unexpected(io_error("measure", *path, ec));
          return total;
        }));
  r.add("plugin:fs|read_dir", sync([p](Args args) -> Answer {
          auto path = p->scoped(args, "path", "read_dir");
          if (!path) return std::unexpected(path.error());
          std::error_code ec;
          json out = json::array();
          for (auto it = fs::directory_iterator(*path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // The type is that of the entry itself, so a link to a folder shows as a link, not as
            // a folder.
            const auto st = it->symlink_status(ec);
            out.push_back({{"name", it->path().filename().string()},
                           {"isDirectory", st.type() == fs::file_type::directory},
                           {"isFile", st.type() == fs::file_type::regular},
                           {"isSymlink", st.type() == fs::file_type::symlink}});
          }
          if (ec) return std::unexpected(io_error("read directory", *path, ec));
          return out;
        }));
}

void add_window_plugins(PluginRouter& r, const std::shared_ptr<Plugins>& p) {
  auto window = p->d_.window;
  if (!window) return;
  r.add("plugin:window|title", sync([window](Args) -> Answer { return window->title(); }));
  r.add("plugin:window|is_maximized", sync([window](Args) -> Answer { return window->is_maximized(); }));
  r.add("plugin:window|is_focused", sync([window](Args) -> Answer { return window->is_focused(); }));
  r.add("plugin:window|scale_factor", sync([window](Args) -> Answer { return window->scale_factor(); }));
  r.add("plugin:window|inner_size", sync([window](Args) -> Answer {
          const auto [w, h] = window->inner_size();
          return json{{"width", w}, {"height", h}};
        }));
  r.add("plugin:window|start_dragging", sync([window](Args) -> Answer {
          if (auto done = window->start_dragging(); !done) return std::unexpected(done.error());
          return nullptr;
        }));
  r.add("plugin:window|internal_toggle_maximize", sync([window](Args) -> Answer {
          window->toggle_maximize();
          return nullptr;
        }));
}

void add_other_plugins(PluginRouter& r, const std::shared_ptr<Plugins>& p) {
  r.add("plugin:app|name", sync([](Args) -> Answer { return std::string(kProductName); }));
  r.add("plugin:app|version", sync([](Args) -> Answer { return std::string(kProductVersion); }));
  r.add("plugin:app|identifier", sync([](Args) -> Answer { return std::string(kAppIdentifier); }));

  // The page's bridge delivers every event to its own listeners; listening only hands out ids.
  r.add("plugin:event|listen", sync([p](Args args) -> Answer {
          auto event = text_arg(args, "event", "listen");
          if (!event) return std::unexpected(event.error());
          // Ids start at 1 and do not repeat between copies of the router, since the counter sits
          // in the shared object; it is atomic because calls may come from several threads.
          return p->next_listener.fetch_add(1);
        }));
  // Nothing was stored on listen, so there is nothing to undo, and any id is accepted.
  r.add("plugin:event|unlisten", sync([](Args) -> Answer { return nullptr; }));
  r.add("plugin:event|emit", sync([p](Args args) -> Answer {
          auto event = text_arg(args, "event", "emit");
          if (!event) return std::unexpected(event.error());
          const auto it = args.find("payload");
          // A missing payload is sent as JSON null. Without an app the event goes nowhere, yet the
          // call still succeeds.
          if (p->d_.app) p->d_.app->emit(*event, it == args.end() ? std::string("null") : it->dump());
          return nullptr;
        }));

  if (auto opener = p->d_.opener) {
    r.add(
        "plugin:shell|open", sync([opener](Args args) -> Answer {
          auto target = text_arg(args, "path", "open");
          if (!target) return std::unexpected(target.error());
          if (!shell_open_allowed(*target)) {
            return std::unexpected(fmt::format("shell open refused: {} is not a web, mail or phone address", *target));
          }
          if (auto done = opener->open_uri(*target); !done) {
            // The reason goes to the log; the page gets a shorter text without it.
            shell_log()->warn("opening {} failed: {}", *target, done.error());
            return std::unexpected(fmt::format("failed to open {}", *target));
          }
          return nullptr;
        }));
  }

  if (auto dialogs = p->d_.dialogs) {
    for (std::string_view which : {"open", "save", "message"}) {
      // Not wrapped in sync(), because a GTK dialog answers only after the user has responded.
      // `which` views a string literal, so capturing the view by value is enough.
      r.add(fmt::format("plugin:dialog|{}", which), [dialogs, which](json args, commands::AnswerFn answer) {
        // message gets the whole argument object, as its text and title are read from the top
        // level; open and save get the nested options.
        if (which == "message") return dialogs->message(std::move(args), std::move(answer));
        json options = args.value("options", json::object());
        // Covers an "options" that is present but null or of another type, as value() supplies its
        // default only for a missing key.
        if (!options.is_object()) options = json::object();
        if (which == "open") return dialogs->open(std::move(options), std::move(answer));
        dialogs->save(std::move(options), std::move(answer));
      });
    }
  }

  if (auto board = p->d_.clipboard) {
    r.add("plugin:clipboard-manager|write_text", sync([board](Args args) -> Answer {
            auto text = text_arg(args, "text", "write_text");
            if (!text) return std::unexpected(text.error());
            if (auto done = board->set_text(std::move(*text)); !done) return std::unexpected(done.error());
            return nullptr;
          }));
    r.add("plugin:clipboard-manager|read_text", sync([board](Args) -> Answer {
            auto text = board->text();
            if (!text) return std::unexpected(text.error());
            // The outer result tells of a failed read, the inner optional of a clipboard without
            // text; either one is an error to the page.
            if (!*text) return std::unexpected(std::string("the clipboard holds no text"));
            return **text;
          }));
    // The page draws the pixels itself: RGBA rows, 4 bytes a pixel, as base64.
    r.add("plugin:clipboard-manager|read_image", sync([board](Args) -> Answer {
            auto picture = board->picture();
            if (!picture) return std::unexpected(picture.error());
            if (!*picture) return std::unexpected(std::string("the clipboard holds no image"));
            return json{{"width", (*picture)->width},
                        {"height", (*picture)->height},
                        {"rgba", core::base64_encode((*picture)->rgba)}};
          }));
  }

  if (auto autostart = p->d_.autostart) {
    r.add("plugin:autostart|is_enabled", sync([autostart](Args) -> Answer {
            auto on = autostart->is_enabled();
            if (!on) return std::unexpected(on.error());
            return *on;
          }));
    r.add("plugin:autostart|enable", sync([autostart](Args) -> Answer {
            if (auto done = autostart->enable(); !done) return std::unexpected(done.error());
            return nullptr;
          }));
    r.add("plugin:autostart|disable", sync([autostart](Args) -> Answer {
            if (auto done = autostart->disable(); !done) return std::unexpected(done.error());
            return nullptr;
          }));
  }
}

}  // namespace

// Replaces `path` in one step: the bytes go to a temporary file beside it, which is then renamed
// over it. Readers see the old file or the new one, and a failure on the way removes the temporary
// file and leaves the old one. The result is a new file with mode 0644 less the umask, and a link
// at `path` is itself replaced.
std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  // In the same folder, because rename cannot cross file systems. The process id and counter keep
  // concurrent writers apart: "notes.txt" in process 4711 first becomes ".notes.txt.4711-0.tmp".
  const fs::path tmp =
      path.parent_path() / fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
  // O_EXCL makes the open fail if the name already exists, so no other file is written over.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(io_error("write", path, std::error_code(errno, std::generic_category())));
  std::size_t done = 0;
  // write() may take only part of the bytes or be interrupted by a signal, so the loop goes on
  // from `done`; empty input skips it and leaves an empty file.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is saved first, as close() and unlink() may change errno.
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(io_error("write", path, ec));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  // close() stands first so that the descriptor is closed even when fsync failed; the sync error,
  // saved above, is then the one reported.
  if (::close(fd) != 0 || !synced) {
    const std::error_code ec(synced ? errno : sync_errno, std::generic_category());
    ::unlink(tmp.c_str());
    return std::unexpected(io_error("write", path, ec));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return std::unexpected(io_error("write", path, ec));
  }
  return {};
}

void add_shell_plugins(PluginRouter& router, ShellPluginDeps deps) {
  // The four groups share this one object, and it lives as long as a handler that captured it.
  auto p = std::make_shared<Plugins>(std::move(deps));
  add_path_plugins(router, p);
  add_fs_plugins(router, p);
  add_window_plugins(router, p);
  add_other_plugins(router, p);
}

}  // namespace vantorile::desktop
