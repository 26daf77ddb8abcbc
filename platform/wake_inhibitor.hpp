#pragma once
// The system's request to keep the machine from sleeping: taken once, held until given back.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vantorile::platform {

class WakeInhibitor {
 public:
  virtual ~WakeInhibitor() = default;
  // Makes the request; on refusal the system's error text and nothing is held.
  [[nodiscard]] virtual std::expected<void, std::string> take(std::string_view reason) = 0;
  // Withdraws a request taken before; nothing when none is held.
  virtual void give_back() = 0;
};

// logind's sleep inhibitor lock on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set): holding
// its descriptor is holding the request. Where no system bus or no logind answers, take() fails
// with that error.
std::unique_ptr<WakeInhibitor> make_logind_wake_inhibitor(std::string who);

}  // namespace vantorile::platform
