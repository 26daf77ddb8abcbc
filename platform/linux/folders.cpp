/*
 * Finds the user's folders from environment variables, with fallbacks under the home folder.
 * home_dir is the base of those fallbacks and itself falls back from HOME to the password
 * database. downloads_dir also runs a helper program through capture_output and lets
 * configured_download_dir judge its answer. The functions give none when no usable source remains,
 * and do not check that a folder exists.
 */
#include "platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vantorile::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value counts as missing, so the caller moves on to its fallback.
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// Runs a program (found on PATH, no shell) and returns what it wrote to standard output;
// none when it cannot be started or does not exit normally.
std::optional<std::string> capture_output(const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the dup2 copy on standard
  // output lacks the flag and survives.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }

  std::string out;
  char buf[4096];
  for (;;) {
    // With the parent's write end closed above, read returns 0 once the last holder of the child's
    // output closes it; otherwise this loop would never end.
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap so that the child cannot block on a full pipe. The size is
    // tested before appending, so out can reach 65535 + 4096 = 69631 bytes.
    if (out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return out;  // reaped elsewhere; the output is all there is
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so both are tested. pw_dir
  // points into buf and must be copied before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> configured_download_dir(std::string_view output, const std::optional<fs::path>& home) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  if (output.empty() || output.front() != '/' || output.find('\n') != std::string_view::npos) return std::nullopt;
  fs::path dir(output);
  if (home) {
    // The tool prints the home folder when no download folder is configured.
    auto bare = [](const fs::path& p) {
      // Makes spellings comparable: /home/u/. normalises to /home/u/ and then loses its slash. The
      // size test keeps the root folder from becoming empty.
      std::string s = p.lexically_normal().string();
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    };
    if (bare(dir) == bare(*home)) return std::nullopt;
  }
  return dir;
}

std::optional<fs::path> downloads_dir() {
  const auto home = home_dir();
  if (auto out = capture_output({"xdg-user-dir", "DOWNLOAD"})) {
    if (auto dir = configured_download_dir(*out, home)) return dir;
  }
  if (home) return *home / "Downloads";
  return std::nullopt;
}

std::optional<fs::path> user_data_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> user_state_dir() {
  if (auto dir = absolute_env("XDG_STATE_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".local" / "state";
  return std::nullopt;
}

std::optional<fs::path> shell_app_data_dir() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kShellAppIdentifier;
}

}  // namespace vantorile::platform
