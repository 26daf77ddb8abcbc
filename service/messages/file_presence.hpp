#pragma once
// Whether the file of a stored file message can still be found on disk: where it was saved,
// else (for an own file) where it was sent from, else under its name in the current receive
// folder. A name from the peer is used only when it cannot leave that folder.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vantorile::service {

class AppService;

struct FilePresence {
  bool exists = false;
  // Why the answer is false, for the caller's log; none when the file was found.
  std::optional<std::string> warning;
};

// Reads the message; only a store failure is an error. Every unreadable path counts as missing.
[[nodiscard]] core::Result<FilePresence> check_file_exists(const AppService& service, std::string_view message_id);

}  // namespace vantorile::service
