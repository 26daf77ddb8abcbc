/*
 * Stores the page's picture as a file under the application-data folder and hands it back as
 * base64 text. Saving goes folder, decode, replace; loading goes name check, read, encode. The two
 * share no state in memory, and system error codes leave as finished text.
 */
#include "service/files/custom_avatar.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/error.hpp"
#include "service/files/receive_paths.hpp"
#include "service/files/whole_file.hpp"

namespace vantorile::service {

namespace fs = std::filesystem;

namespace {

// The system's reason as the rest of the program writes it.
std::string os_reason(const std::error_code& ec) { return core::IoError::from_code(ec).message; }

std::string not_found(const std::error_code& ec) { return fmt::format("Avatar not found: {}", os_reason(ec)); }

}  // namespace

std::expected<std::string, std::string> save_custom_avatar(const fs::path& app_data_dir, std::string_view base64_data) {
  const fs::path folder = app_data_dir / kAvatarFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_reason(ec));
  // Decoding comes before the write, so bad input returns here with the earlier picture untouched.
  auto bytes = core::base64_decode(base64_data);
  if (!bytes) return std::unexpected(fmt::format("Invalid base64: {}", bytes.error()));
  if (auto written = replace_whole_file(folder / kCustomAvatarFileName, *bytes); !written) {
    return std::unexpected(os_reason(written.error()));
  }
  return std::string(kCustomAvatarFileName);
}

std::expected<std::string, std::string> load_custom_avatar(const fs::path& app_data_dir, std::string_view filename) {
  // Checked before the join, so "../x" or an empty name reaches no file and gets the same ENOENT
  // text as a missing picture.
  if (!is_plain_file_name(filename)) return std::unexpected(not_found({ENOENT, std::generic_category()}));
  auto bytes = read_whole_file(app_data_dir / kAvatarFolder / std::string(filename));
  if (!bytes) return std::unexpected(not_found(bytes.error()));
  return core::base64_encode(*bytes);
}

}  // namespace vantorile::service
