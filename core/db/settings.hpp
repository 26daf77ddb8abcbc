#pragma once
// The settings table: text values by key. The service owns every key but the store's own marker.

#include <string_view>

namespace vantorile::core {

// Present, with the value "1", once the one-off move of folder file lists out of message payloads
// has run over at least one stored file message.
inline constexpr std::string_view kFolderManifestSplitDoneKey = "folder_manifest_split_done";

}  // namespace vantorile::core
