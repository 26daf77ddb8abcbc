/*
 * Opens files and addresses by spawning the configured program with the target as its argument,
 * and reveals a file by a D-Bus call to the file manager. Opening goes through run_opener, which
 * spawns without a shell and hands the child to await_exit, so a quick failure is reported while a
 * long-running program does not hold the caller for its whole life. Revealing tries show_items
 * first and falls back to opening the parent folder with run_opener.
 */
#include "platform/file_opener.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

#include "core/base/log.hpp"

extern char** environ;

namespace vantorile::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vantorile_platform::file_opener";

// Relative paths are made absolute so that none can start with "-" and be read as an option.
fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  // Normalising is purely lexical: /a/../b becomes /b without symbolic links being looked up. On
  // an error the path goes back as given.
  return ec ? path : abs.lexically_normal();
}

// Waits up to `limit` for the child's exit. True when it exited with status 0 or is still
// running (then a thread of its own reaps it later).
OpenResult await_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // A pidfd turns readable when its process exits, so poll can wait for that with a timeout. Where
  // the call fails, as on kernels without it, the else branch asks waitpid every 10 ms instead.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    ::close(pidfd);
    // poll gives 0 on a timeout and a positive count after the exit. It does not reap the child,
    // so the waitpid further down is still needed to collect the status.
    exited = rc > 0;
  } else {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid)
        return WIFEXITED(status) && WEXITSTATUS(status) == 0
                   ? OpenResult{}
                   : std::unexpected(fmt::format("opener ended with status {}", status));
      if (r < 0) return {};  // not ours to reap (SIGCHLD ignored): nothing more to learn
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!exited) {
    // The blocking waitpid runs in a detached thread so that a program outliving the limit leaves
    // no zombie. The pid is captured by value because this frame may be gone by then.
    std::thread([pid] {
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
    }).detach();
    return {};
  }
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return std::unexpected(fmt::format("opener exited with status {}", WEXITSTATUS(status)));
  return std::unexpected(fmt::format("opener ended by signal {}", WTERMSIG(status)));
}

OpenResult run_opener(const FileOpenerOptions& options, const std::string& target) {
  // The pointers lead into options and target, which outlive the spawn call; posix_spawnp takes
  // non-const pointers but does not change the strings.
  std::vector<char*> argv = {const_cast<char*>(options.open_program.c_str()), const_cast<char*>(target.c_str()),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so rc is what strerror needs.
  if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", options.open_program, std::strerror(rc)));
  return await_exit(pid, options.exit_wait);
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;

// Takes ownership of the error: the message is copied before the free, and the caller must not use
// the pointer afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::expected<Connection, std::string> connect_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = nullptr;
  if (address.empty()) {
    // This is the process-wide shared connection, while the other branch makes a new one. Both
    // calls hand over a reference, so the same unref deleter fits either.
    c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (c == nullptr) return std::unexpected(take_error(error));
  return Connection(c);
}

OpenResult show_items(const FileOpenerOptions& options, const fs::path& path) {
  GError* error = nullptr;
  // The conversion refuses relative paths, which is why reveal passes its path through
  // absolute_path first.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(take_error(error));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  // Built before any failure can return, so the floating value is always consumed or freed.
  GVariant* params = g_variant_ref_sink(g_variant_new("(ass)", &items, ""));

  auto bus = connect_bus(options.bus_address);
  if (!bus) {
    g_variant_unref(params);
    return std::unexpected(bus.error());
  }
  // The sunk reference on params belongs to this function, so the call does not consume it and the
  // unref after it is required on success and failure alike.
  GVariant* reply =
      g_dbus_connection_call_sync(bus->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  static_cast<gint>(options.bus_timeout.count()), nullptr, &error);
  g_variant_unref(params);
  if (reply == nullptr) return std::unexpected(take_error(error));
  g_variant_unref(reply);
  return {};
}

class SystemFileOpener final : public FileOpener {
 public:
  explicit SystemFileOpener(FileOpenerOptions options) : options_(std::move(options)) {}

  OpenResult open(const fs::path& path) override { return run_opener(options_, absolute_path(path).string()); }
  // Callers admit only addresses with a scheme, so none starts with "-".
  OpenResult open_uri(const std::string& uri) override {
    if (uri.empty() || uri.front() == '-') return std::unexpected("not an address: " + uri);
    return run_opener(options_, uri);
  }

  OpenResult reveal(const fs::path& path) override {
    const fs::path item = absolute_path(path);
    auto shown = show_items(options_, item);
    if (shown) return {};
    core::log::get(kLogTarget)->debug("file manager did not take the item, opening its folder: {}", shown.error());
    fs::path folder = item.parent_path();
    // A bare relative name, possible when absolute_path could not resolve it, has an empty parent;
    // the item itself is opened then.
    if (folder.empty()) folder = item;
    return run_opener(options_, folder.string());
  }

 private:
  FileOpenerOptions options_;
};

}  // namespace

std::shared_ptr<FileOpener> make_system_file_opener(FileOpenerOptions options) {
  return std::make_shared<SystemFileOpener>(std::move(options));
}

}  // namespace vantorile::platform
