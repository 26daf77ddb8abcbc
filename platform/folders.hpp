#pragma once
// The user's folders.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vantorile::platform {

// $HOME, else the password database entry; none when neither gives an absolute path.
std::optional<std::filesystem::path> home_dir();

// The XDG download folder (`xdg-user-dir DOWNLOAD`), else ~/Downloads; none without a home.
std::optional<std::filesystem::path> downloads_dir();

// What `xdg-user-dir DOWNLOAD` printed, when it names a configured folder: an absolute path
// other than the home folder (which the tool prints when nothing is configured).
std::optional<std::filesystem::path> configured_download_dir(std::string_view tool_output,
                                                             const std::optional<std::filesystem::path>& home);

// $XDG_DATA_HOME, else ~/.local/share; $XDG_STATE_HOME, else ~/.local/state. None without a home.
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_state_dir();

// The desktop shell's identifier; its application-data folder is the user data folder joined
// with it (a different folder from the service's data folder).
inline constexpr std::string_view kShellAppIdentifier = "com.vantorile.desktop";

// user_data_dir() joined with kShellAppIdentifier; none when there is no user data folder.
std::optional<std::filesystem::path> shell_app_data_dir();

}  // namespace vantorile::platform
