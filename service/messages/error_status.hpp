#pragma once
// The payload side of an error status: how a failed, cancelled or interrupted message's
// `error_reason` and `finished_at_ms` are written, and which reason wins when one is stored.
// The store read, the two writes and the MessageUpdated event are the status writer's job;
// these functions only decide the payload text it writes and emits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantorile::service {

// SESSION_DROPPED, FOLDER_CHILD_FAILED, DEVICE_UNREACHABLE: they never replace a specific code.
bool is_generic_error_code(std::string_view code);

// The stored payload as an object to edit: no record (nullopt), text that does not parse, or a
// JSON value other than an object all give an empty object.
nlohmann::json payload_object_from_text(std::optional<std::string_view> payload_text);

// `error_reason.code` when `error_reason` is an object and `code` a text.
std::optional<std::string> stored_error_code(const nlohmann::json& payload);

// True when the stored reason stays: the new code is generic and the stored code is neither
// empty nor generic.
bool keeps_stored_error_reason(const nlohmann::json& payload, std::string_view new_code);

// Sets `error_reason` {code, message} unless the stored reason stays, and stamps
// `finished_at_ms` = now_ms when the payload has none. `payload` must be an object.
void apply_error_reason(nlohmann::json& payload, std::string_view code, std::string_view message, std::uint64_t now_ms);

// Compact JSON with keys in ascending byte order. Text that is not valid UTF-8 is written with
// U+FFFD in its place, so one bad byte in a message never costs the whole payload; "{}" only
// when encoding fails in some other way.
std::string encode_payload_text(const nlohmann::json& payload);

// The whole payload edit of an error status: read the stored text (nullopt: no record), apply
// the reason and finish time, encode. The result is written with the status and sent in the
// MessageUpdated event in every case.
std::string error_status_payload(std::optional<std::string_view> stored_payload_text, std::string_view code,
                                 std::string_view message, std::uint64_t now_ms);

// The reason a sender attaches to `file_error` when it withdraws its offer:
// {"code":"OFFER_CANCELLED","reason":"sender_cancelled"}.
nlohmann::json offer_cancelled_payload();

}  // namespace vantorile::service
