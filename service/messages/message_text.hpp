#pragma once
// Texts of the messages built here: time stamps, previews and the file names of paths.
// None of them locks or fails.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time_text.hpp"

namespace vantorile::service {

// Local time, "+hh:mm" offset, 0/3/6/9 fraction digits: the created_at of messages built here.
using core::now_rfc3339;

// Unix milliseconds; an absent time (the file system reports none) or one before 1970 gives 0.
using core::system_time_to_unix_ms;
std::uint64_t system_time_to_unix_ms(std::optional<core::SystemTime> t);

// The first n characters (Unicode scalar values) of a UTF-8 text, never part of one; the whole
// text when it is shorter. Previews use n = 100.
std::string truncate_at_char_boundary(std::string_view text, std::size_t n);

// The final component of a path ("b" for "/a/b/"); "file" when there is none (a root, "..",
// an empty path) or when it is not valid UTF-8.
std::string file_name_of_path(const std::filesystem::path& path);
std::vector<std::string> file_names_of_paths(std::span<const std::filesystem::path> paths);
std::vector<std::string> file_names_of_paths(std::span<const std::string> paths);

}  // namespace vantorile::service
