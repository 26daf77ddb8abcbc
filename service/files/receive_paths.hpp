#pragma once
// Free names in the receive folder. A name handed out is always reserved: an incoming file by
// its new empty partial file, an incoming folder by its new directory, each created so that of
// two transfers asking at once only one gets a given name.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vantorile::service {

// Numbers tried after the wanted name itself: " (1)" up to " (9999)".
inline constexpr std::uint32_t kMaxNumberedName = 9999;

// Not empty, not "." or "..", no "/" or NUL, at most kMaxNameBytes: a name that stays in its
// folder and that the file system holds. "\" and ":" are ordinary characters here.
bool is_plain_file_name(std::string_view name);

// report.pdf -> "report (1).pdf"; archive.tar.gz -> "archive.tar (1).gz"; notes -> "notes (1)";
// .profile -> ".profile (1)"; end. -> "end (1)."
std::string numbered_file_name(std::string_view name, std::uint32_t n);
// Album -> "Album (1)"
std::string numbered_folder_name(std::string_view name, std::uint32_t n);

struct IncomingReservation {
  std::filesystem::path partial_path;  // "<dir>/<name>.downloading" (cut for a long name), created empty
  std::string name;                    // the final name; the file arrives at dir / name
};

// Creates dir when missing, then reserves the wanted name or the first free numbered one: the
// final file must not exist and the partial file is created new. Fails when every name up to
// kMaxNumberedName is taken or the folder refuses new files; nothing is reserved then.
// `max_numbered` lowers the bound for tests.
[[nodiscard]] core::Result<IncomingReservation> unique_incoming_path(const std::filesystem::path& dir,
                                                                     std::string_view name,
                                                                     std::uint32_t max_numbered = kMaxNumberedName);

// Reserves a folder for an incoming folder by creating it: the wanted name, else the first free
// numbered one. The result is the created folder's name (parent / name exists and is new). Fails
// for a name that is not plain, when every name up to kMaxNumberedName is taken, or when the
// parent refuses new folders.
[[nodiscard]] core::Result<std::string> unique_folder_path(const std::filesystem::path& parent, std::string_view name,
                                                           std::uint32_t max_numbered = kMaxNumberedName);

}  // namespace vantorile::service
