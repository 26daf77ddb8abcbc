#pragma once
// New, uniquely named files in the system's temporary folder.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantorile::platform {

std::filesystem::path temp_folder();

// Creates "<prefix>" + six random letters and digits + "<suffix>" there, empty and never an
// existing name, and answers its path. The file is the caller's to keep or delete.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> create_temp_file(std::string_view prefix,
                                                                                     std::string_view suffix);

}  // namespace vantorile::platform
