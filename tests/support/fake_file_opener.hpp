/*
 * Takes the place of the platform's file opener in tests: open and reveal touch nothing on the
 * system, but append a Call to a list and return success or a refusal, as last set through fail.
 */
#pragma once
// Records what would have been opened or revealed; either kind of call may be told to fail.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_opener.hpp"

namespace vantorile::test {

class FakeFileOpener : public platform::FileOpener {
 public:
  struct Call {
    std::string verb;  // "open" or "reveal"
    std::filesystem::path path;
    friend bool operator==(const Call&, const Call&) = default;
  };

  platform::OpenResult open(const std::filesystem::path& path) override { return record("open", path, fail_open); }
  platform::OpenResult reveal(const std::filesystem::path& path) override {
    return record("reveal", path, fail_reveal);
  }

  // Returns a copy made under the lock, so calls recorded later do not alter what the test is
  // looking at.
  std::vector<Call> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  void fail(bool open_fails, bool reveal_fails) {
    std::lock_guard lk(m_);
    fail_open = open_fails;
    fail_reveal = reveal_fails;
  }

 private:
  platform::OpenResult record(std::string verb, const std::filesystem::path& path, bool fails) {
    std::lock_guard lk(m_);
    // The call is stored before the outcome is decided, so a refused call shows up in calls() too.
    calls_.push_back({std::move(verb), path});
    if (fails) return std::unexpected(std::string("refused by the test"));
    return {};
  }

  mutable std::mutex m_;
  std::vector<Call> calls_;
  bool fail_open = false;
  bool fail_reveal = false;
};

}  // namespace vantorile::test
