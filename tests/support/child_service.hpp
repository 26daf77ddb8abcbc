#pragma once
// A service_instance process driven over its standard input and output: one JSON command per
// line, one JSON answer per line. Killed outright (SIGKILL) on request or at destruction.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorile::test {

class ChildService {
 public:
  // Starts `program` on the data folder (then `extra_args`) and waits (up to `limit`) for its
  // first line.
  ChildService(const std::string& program, const std::filesystem::path& data_dir,
               std::chrono::milliseconds limit = std::chrono::seconds(60), std::vector<std::string> extra_args = {});
  ~ChildService();
  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  bool running() const { return pid_ > 0 && hello_.is_object() && !hello_.contains("error"); }
  // The first line: {"device_id", "port"} (or {"error"}).
  const nlohmann::json& hello() const { return hello_; }
  // Sends the command and waits for its answer; null when none came within `limit`.
  nlohmann::json call(const nlohmann::json& command, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGKILL and reap: the process ends without a word to anyone.
  void kill();
  // SIGSTOP (true) or SIGCONT (false): the process stands still, its connections stay open.
  void freeze(bool on);

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  int pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::string buffered_;
  nlohmann::json hello_;
};

}  // namespace vantorile::test
