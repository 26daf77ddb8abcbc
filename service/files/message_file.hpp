#pragma once
// Where the local copy of a file message's file is: the saved copy, the sent original, or the
// file of that name in the receive folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorile::service {

class AppService;

struct MessageFileRef {
  std::string file_name;                   // as the message carries it; for incoming ones the peer's
  std::optional<std::string> source_path;  // where it was sent from (our own outgoing messages)
  std::optional<std::string> saved_path;   // where a received file was saved
};

// The metadata query, following links, succeeds: a file and a folder both count. An empty path
// and one holding a NUL (the system would read a shorter path) never exist.
bool path_exists(const std::filesystem::path& path);
// The path holds a NUL byte: the system would read a shorter path.
bool holds_nul(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

// savedPath, else sourcePath, else receive_dir / fileName: the first that exists. The name is
// joined only when it is one plain component, since a peer chooses it.
std::optional<std::filesystem::path> resolve_message_file_path(const std::filesystem::path& receive_dir,
                                                               const MessageFileRef& ref);
std::optional<std::filesystem::path> resolve_message_file_path(const AppService& service, const MessageFileRef& ref);

}  // namespace vantorile::service
