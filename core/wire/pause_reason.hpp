#pragma once
// Why a transfer is paused. The wire and store text of each reason is fixed and shared with peers.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantorile::core {

enum class PauseReason : std::uint8_t { ScreenLocked = 0, SystemSleep = 1, NetworkUnstable = 2 };

// "screen_locked", "system_sleep", "network_unstable".
inline std::string_view pause_reason_wire(PauseReason reason) {
  switch (reason) {
    case PauseReason::SystemSleep:
      return "system_sleep";
    case PauseReason::NetworkUnstable:
      return "network_unstable";
    case PauseReason::ScreenLocked:
      break;
  }
  return "screen_locked";
}

// Byte-for-byte match of a wire text; nothing for any other text (capitals included).
inline std::optional<PauseReason> pause_reason_from_wire_exact(std::string_view text) {
  if (text == "screen_locked") return PauseReason::ScreenLocked;
  if (text == "system_sleep") return PauseReason::SystemSleep;
  if (text == "network_unstable") return PauseReason::NetworkUnstable;
  return std::nullopt;
}

// A text this version does not know reads as ScreenLocked, so a newer peer can still pause here.
inline PauseReason pause_reason_from_wire(std::string_view text) {
  return pause_reason_from_wire_exact(text).value_or(PauseReason::ScreenLocked);
}

}  // namespace vantorile::core
