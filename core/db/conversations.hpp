#pragma once
// Rows of the `sessions` table (conversations), their last-message preview and unread counts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/db/sqlite.hpp"

namespace vantorile::core {

class Database;

// One `sessions` row; every field reads strictly.
struct SessionRecord {
  std::string id;
  std::string peer_device_id;
  std::optional<std::string> last_message_at;
  std::optional<std::string> last_message_preview;
  bool is_pinned = false;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// Unread incoming messages per peer device id; peers with none are absent.
using UnreadCounts = std::map<std::string, std::uint32_t>;

inline constexpr std::string_view kRecalledByMePreview = "你撤回了一条消息";
inline constexpr std::string_view kRecalledByPeerPreview = "对方撤回了一条消息";
inline constexpr std::string_view kCorruptedPreview = "[消息已损坏]";
inline constexpr std::size_t kPreviewChars = 100;

[[nodiscard]] Result<SessionRecord> map_session_row(const SqlRow& row);

// The preview of a decoded payload text: the corrupted text for the corrupted marker, else the
// first 100 characters of "text", else "[file_name]", else the first 100 characters of the text.
std::string preview_from_payload(std::string_view payload);

// The preview of a stored message: the recall texts for status "recalled" (whatever the payload),
// else preview_from_payload of the decoded payload.
std::string message_preview(std::string_view status, std::string_view direction, std::string_view decoded_payload);

// The first `n` Unicode scalar values of a UTF-8 text (the whole text when it is shorter).
std::string_view truncate_chars(std::string_view text, std::size_t n);

// Sets the conversation's last-message time and preview from its newest message, or clears both
// when it has none, on the caller's connection (message deletion reuses it).
[[nodiscard]] VoidResult refresh_session_preview_on(const Database& db, SqlConnection& conn,
                                                    std::string_view session_id);

}  // namespace vantorile::core
