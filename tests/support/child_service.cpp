/*
 * Runs a service program as a child process and talks to it in JSON lines over its standard input
 * and output. The constructor spawns it and waits for a greeting line; after that, call writes one
 * command and takes the next line as its reply. Replies are matched by order alone, so calls must
 * not overlap.
 */
#include "tests/support/child_service.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vantorile::test {

ChildService::ChildService(const std::string& program, const std::filesystem::path& data_dir,
                           std::chrono::milliseconds limit, std::vector<std::string> extra_args) {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0) return;
  if (::pipe(from_child) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  const std::string dir = data_dir.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str())};
  for (auto& a : extra_args) argv.push_back(a.data());
  // The array must end in a null pointer. Its entries point into program, dir and extra_args,
  // which outlive the spawn.
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  // The parent then closes its copies of the child's pipe ends; an open write end here would keep
  // read from reporting end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (pid_ <= 0) return;
  if (auto line = read_line(limit)) hello_ = nlohmann::json::parse(*line, nullptr, false);
}

ChildService::~ChildService() {
  kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void ChildService::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting reaps the process, and the -1 afterwards makes a second kill, such as the
  // destructor's, do nothing.
  int status = 0;
  (void)::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ChildService::freeze(bool on) {
  if (pid_ > 0) ::kill(pid_, on ? SIGSTOP : SIGCONT);
}

std::optional<std::string> ChildService::read_line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      // Bytes after the newline stay buffered for the next call.
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or interrupted poll loops back, where the remaining time decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json ChildService::call(const nlohmann::json& command, std::chrono::milliseconds limit) {
  if (pid_ <= 0 || in_ < 0) return nullptr;
  const std::string text = command.dump() + "\n";
  std::size_t done = 0;
  // A pipe may accept only part of the text, so writing continues from done.
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return nullptr;
    done += static_cast<std::size_t>(n);
  }
  auto line = read_line(limit);
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

}  // namespace vantorile::test
