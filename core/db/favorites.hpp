#pragma once
// Rows of the `favorites` table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/db/sqlite.hpp"

namespace vantorile::core {

// The seventeen columns in record order; every favorites statement lists them like this.
inline constexpr std::string_view kFavoriteColumns =
    "id, message_id, session_id, peer_device_id, msg_type, content_preview, favorited_at, file_path, "
    "peer_device_name, name, use_count, last_used_at, is_pinned, tags, target_device_id, target_device_name, "
    "file_exists";

// One favorite. The fields from `peer_device_name` on are columns that later schema versions
// added; they read leniently with the fallbacks noted.
struct FavoriteRecord {
  std::string id;
  std::string message_id;
  std::string session_id;
  std::string peer_device_id;
  std::string msg_type;
  std::optional<std::string> content_preview;
  std::string favorited_at;
  std::optional<std::string> file_path;
  std::optional<std::string> peer_device_name;    // lenient: absent
  std::optional<std::string> name;                // lenient: absent
  std::int32_t use_count = 0;                     // lenient: 0
  std::optional<std::string> last_used_at;        // lenient: absent
  bool is_pinned = false;                         // lenient: false
  std::optional<std::string> tags;                // lenient: absent
  std::optional<std::string> target_device_id;    // lenient: absent
  std::optional<std::string> target_device_name;  // lenient: absent
  bool file_exists = true;                        // lenient: true

  friend bool operator==(const FavoriteRecord&, const FavoriteRecord&) = default;
};

[[nodiscard]] Result<FavoriteRecord> map_favorite_row(const SqlRow& row);

// The page's form: a compact JSON object with the seventeen field names as keys in record order,
// absent texts as null.
std::string favorite_record_json(const FavoriteRecord& record);

}  // namespace vantorile::core
