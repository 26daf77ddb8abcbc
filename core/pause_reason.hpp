#pragma once
// Why a transfer is paused. The wire and store text of each reason is fixed and shared with peers.

#include <cstdint>
#include <string_view>

namespace vantorile::core {

enum class PauseReason : std::uint8_t { ScreenLocked, SystemSleep, NetworkUnstable };

inline std::string_view pause_reason_wire(PauseReason reason) {
  switch (reason) {
    case PauseReason::SystemSleep: return "system_sleep";
    case PauseReason::NetworkUnstable: return "network_unstable";
    case PauseReason::ScreenLocked: break;
  }
  return "screen_locked";
}

// A text this version does not know reads as ScreenLocked, so a newer peer can still pause here.
inline PauseReason pause_reason_from_wire(std::string_view text) {
  if (text == "system_sleep") return PauseReason::SystemSleep;
  if (text == "network_unstable") return PauseReason::NetworkUnstable;
  return PauseReason::ScreenLocked;
}

}  // namespace vantorile::core
