#pragma once
// The shared keep-awake object as the commands see it: a count of claims that holds one system
// wake request while a claim is out. The shell's power keeper implements it; tests pass fakes.

#include <cstdint>
#include <string_view>

namespace vantorile::desktop::commands {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // One more claim; the count after the call. Never fails.
  virtual std::uint64_t acquire(std::string_view reason) = 0;
  // One claim less (never below 0); the count left. Never fails.
  virtual std::uint64_t release() = 0;
  virtual std::uint64_t active_count() const = 0;
  // Whether the system wake request is in force.
  virtual bool is_held() const = 0;
};

}  // namespace vantorile::desktop::commands
