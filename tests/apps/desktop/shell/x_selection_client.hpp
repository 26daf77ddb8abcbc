#pragma once
// Another program on the test's X display, using the CLIPBOARD selection through its own
// connection.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vantorile::test {

// Runs the owner's loop until `done` holds or time runs out; answers `done`.
using PumpUntil = std::function<bool(const std::function<bool()>& done, std::chrono::milliseconds limit)>;

class OtherClient {
 public:
  explicit OtherClient(PumpUntil pump);
  ~OtherClient();
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;
  bool ok() const { return display_ != nullptr; }
  // The bytes the owner gives for `target`; none when it refuses. The owner may live in this
  // process, so its loop is pumped while the answer is awaited.
  std::optional<std::string> read(const char* target);

 private:
  PumpUntil pump_;
  void* display_;
  unsigned long window_ = 0;
};

// Owns the clipboard from its own thread, offering `target` with `body`.
class OtherOwner {
 public:
  OtherOwner(std::string target, std::string body);
  ~OtherOwner();
  OtherOwner(const OtherOwner&) = delete;
  OtherOwner& operator=(const OtherOwner&) = delete;

 private:
  void serve();
  std::string target_, body_;
  void* display_ = nullptr;
  unsigned long window_ = 0;
  std::atomic<bool> stop_{false};
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace vantorile::test
