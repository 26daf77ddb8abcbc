#pragma once
// The JSON message that carries every chat text, file or folder offer and system action on a
// session's control connection: one whole frame body, always beginning with '{' when written here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/time_text.hpp"
#include "core/json/json_record.hpp"
#include "core/wire/envelope_ids.hpp"

namespace vantorile::core {

// The numbers are the kinds' positions, used wherever a kind is held as a small integer.
enum class MessageType : std::uint8_t { Text = 0, File = 1, Image = 2, Screenshot = 3, System = 4, Ack = 5, Error = 6 };

// "text", "file", "image", "screenshot", "system", "ack", "error".
std::string_view message_type_as_str(MessageType type);
// Exact wire text only; anything else is none.
std::optional<MessageType> message_type_from_str(std::string_view text);

struct MessageEnvelope {
  std::string message_id;  // messageId
  std::string session_id;  // sessionId
  MessageType type = MessageType::Text;
  std::string created_at;  // createdAt: RFC 3339, never checked on read
  nlohmann::json payload;  // any value, null included

  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

// Compact JSON with the keys messageId, sessionId, type, createdAt, payload in that order; payload
// objects with their keys in ascending byte order. Fails (kind Json, nothing to write) only for
// text that is not UTF-8, which the peer would refuse.
[[nodiscard]] Result<std::string> serialize_message_envelope(const MessageEnvelope& envelope);
// Strict reading of one frame body: object (keys in any order, unknown keys skipped, duplicates
// and missing keys refused) or five-element array, `type` as its text or as {"<text>":null},
// nesting at most 127 deep, only white space after the value. Failures are kind Json.
[[nodiscard]] Result<MessageEnvelope> decode_message_envelope(std::string_view body);

// The createdAt this device writes: local time with the local offset for texts and offers, UTC
// with "+00:00" for system actions.
std::string envelope_created_at(MessageType type, SystemTime at);

// A new envelope of this device: fresh message id, createdAt of `at` in the form for `type`.
MessageEnvelope make_envelope(std::string session_id, MessageType type, nlohmann::json payload);
MessageEnvelope make_envelope(std::string session_id, MessageType type, nlohmann::json payload, SystemTime at);

const json::EnumDef<MessageType>& json_enum(std::type_identity<MessageType>);
const json::RecordDef<MessageEnvelope>& json_record(std::type_identity<MessageEnvelope>);

}  // namespace vantorile::core
