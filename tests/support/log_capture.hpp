#pragma once
// Collects the log lines written while it lives, so tests can look for a text or wait for it.

#include <chrono>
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

  // Returns once `n` captured lines hold `text` (woken by each new line, no polling), or false
  // when `limit` passes first.
  [[nodiscard]] bool wait_for_count(std::string_view text, std::size_t n,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  [[nodiscard]] bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_for_count(text, 1, limit);
  }

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vantorile::test
