#pragma once
// The user's own avatar picture: one file, "custom_avatar.png" in "avatars" of the shell's
// application-data folder, holding exactly the bytes the page sent (nothing checks the format).
// The service's state is not involved. Failures are the whole texts the page shows.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantorile::service {

inline constexpr std::string_view kAvatarFolder = "avatars";
inline constexpr std::string_view kCustomAvatarFileName = "custom_avatar.png";

// Creates the avatar folder (failure: the system's reason alone), decodes strict padded base64
// ("Invalid base64: {}") and replaces the file in one piece (failure: the system's reason alone);
// answers the file name. A failure leaves the earlier picture whole.
[[nodiscard]] std::expected<std::string, std::string> save_custom_avatar(const std::filesystem::path& app_data_dir,
                                                                         std::string_view base64_data);

// The file's bytes as padded standard base64; "Avatar not found: {}" with the system's reason. A
// name other than a plain file name is answered like a missing file, whatever lies there.
[[nodiscard]] std::expected<std::string, std::string> load_custom_avatar(const std::filesystem::path& app_data_dir,
                                                                         std::string_view filename);

}  // namespace vantorile::service
