/*
 * Wraps the platform's lookup of the application-data folder, turning an empty result into the
 * error text kUnknownPathText.
 */
#include "apps/desktop/commands/app_handle.hpp"

#include "platform/folders.hpp"

namespace vantorile::desktop::commands {

std::expected<std::filesystem::path, std::string> platform_app_data_dir() {
  if (auto dir = platform::shell_app_data_dir()) return *dir;
  return std::unexpected(std::string(kUnknownPathText));
}

}  // namespace vantorile::desktop::commands
