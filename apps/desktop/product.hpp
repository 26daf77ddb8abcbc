#pragma once
// The product's fixed values: names, version, identifier, the one window and the page's home.
// Every part of apps/desktop may include it; it includes none of them.

#include <cstdint>
#include <string_view>

namespace vantorile::desktop {

inline constexpr std::string_view kProductName = "Vantorile";
inline constexpr std::string_view kProductVersion = "0.7.3";
inline constexpr std::string_view kAppIdentifier = "com.vantorile.desktop";
inline constexpr std::string_view kPackageName = "vantorile-desktop";

// The device name when the host name gives none.
inline constexpr std::string_view kFallbackDeviceName = "Quelmo";

inline constexpr std::string_view kShellTarget = "vantorile_desktop_lib";
inline constexpr std::string_view kSleepWakeTarget = "vantorile_desktop_lib::lifecycle::windows_stub";
inline constexpr std::string_view kFrontendTarget = "frontend";
inline constexpr std::string_view kPowerTarget = "vantorile_desktop_lib::power";

// The tray: its id, tooltip and one menu item; who asks logind to hold off sleep.
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Quelmo";
inline constexpr std::string_view kShowItemId = "show";
inline constexpr std::string_view kShowItemLabel = "显示主窗口";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kQuitItemLabel = "退出";
inline constexpr std::string_view kWakeInhibitorWho = "Vantorile";

// Our own scheme for the embedded page (vantorile:// is the pairing link).
inline constexpr std::string_view kPageScheme = "vantorile-page";
inline constexpr std::string_view kPageOrigin = "vantorile-page://app";
inline constexpr std::string_view kPageHomeUri = "vantorile-page://app/index.html";
inline constexpr std::string_view kDevServerUri = "http://127.0.0.1:1420/";

// The name of the page's script message handler (window.webkit.messageHandlers.vantorile).
inline constexpr std::string_view kMessageHandlerName = "vantorile";

// A fatal start-up stop ends the process with this status.
inline constexpr int kFatalExitStatus = 101;

}  // namespace vantorile::desktop
