#pragma once
// Starts the real program as a child process with a chosen environment and collects its stderr.

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vantorile::test {

struct ChildProcess {
  pid_t pid = -1;
  std::filesystem::path stderr_file;

  std::string stderr_text() const {
    std::ifstream in(stderr_file);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// The current environment with `set` applied (an empty value removes the variable).
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    if (!set.contains(name)) env.push_back(kv);
  }
  for (const auto& [k, v] : set) {
    if (!v.empty()) env.push_back(k + "=" + v);
  }
  return env;
}

// `args` follow the program name; stdout goes to `stdout_file` when one is given.
inline ChildProcess spawn_program(const std::string& program, const std::vector<std::string>& env,
                                  const std::filesystem::path& stderr_file, const std::vector<std::string>& args = {},
                                  const std::filesystem::path& stdout_file = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ChildProcess child;
  child.stderr_file = stderr_file;
  if (::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The exit status once the child ended, or none while it runs. -1 for a child killed by a signal.
inline std::optional<int> poll_exit(ChildProcess& child) {
  int status = 0;
  const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1000 - errno;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vantorile::test
