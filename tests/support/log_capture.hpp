#pragma once
// Collects the log lines written while it lives, so tests can look for a text.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace vantorile::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each entry is "[level] [target] message".
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vantorile::test
