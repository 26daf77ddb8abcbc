/*
 * Runs a dbus-daemon child and learns its address from the first line of its standard output,
 * which is a pipe back to this process. If any step of the start fails, address_ stays empty.
 * ScopedEnv is separate: it swaps one environment variable and restores it, for instance to make
 * clients use that address.
 */
#include "tests/support/private_bus.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantorile::test {

PrivateBus::PrivateBus() {
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // Its notices (a refused fd limit and the like) are not the test's output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
  const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
  // The parent's copy of the write end is closed next; while it stayed open, read would never
  // report end of file if the daemon died early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error number itself. pid_ is reset because the destructor signals and
  // waits for any positive value.
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // The daemon prints its address and a newline once it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The address may arrive in pieces, so they are joined until a newline shows up. Polling in 100
  // ms steps lets the ten-second deadline be checked even when nothing arrives.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Without a full line the address stays empty, but pid_ is kept, so the destructor still ends
  // the daemon.
  if (const auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting reaps the child, so no zombie is left, and blocks until it has really ended.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
  // tells a variable set to "" from one that was not set, which must be removed again.
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace vantorile::test
