#pragma once
// What the admitted plug-ins may touch: the file-system plug-in only the shell's data folder and
// below, the shell plug-in's open only web, mail and phone addresses.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantorile::desktop {

// The address rule of shell|open: "mailto:", "tel:", "http://" or "https://" (lower case), then
// a letter, digit or underscore, then at least one more character that is not a line end.
bool shell_open_allowed(std::string_view target);

// The path an fs call may use, or the refusal: `path` must be absolute; after `.` and `..` are
// folded and every symbolic link on the way is followed (dangling ones too), it must be `root`
// or lie below it. Percent signs and backslashes are plain name characters. The answer is the
// folded path (links left in place).
[[nodiscard]] std::expected<std::filesystem::path, std::string> fs_scope_path(std::string_view path,
                                                                              const std::filesystem::path& root);

// Lexically normal, without a trailing empty component ("/a/b/" is "/a/b").
std::filesystem::path folded(const std::filesystem::path& p);

}  // namespace vantorile::desktop
