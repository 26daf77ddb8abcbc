/*
 * Builds the payload text that goes with an error status. error_status_payload is the whole path:
 * turn the stored text into an object, apply the new reason to it, encode the result. Specific
 * codes win over generic ones, and unreadable stored text becomes an empty object, so the new
 * reason can be recorded whatever was there before.
 */
#include "service/messages/error_status.hpp"

#include <nlohmann/json.hpp>

#include "core/wire/payloads.hpp"
#include "service/messages/error_codes.hpp"

namespace vantorile::service {

bool is_generic_error_code(std::string_view code) {
  return code == codes::kSessionDropped || code == codes::kFolderChildFailed || code == codes::kDeviceUnreachable;
}

nlohmann::json payload_object_from_text(std::optional<std::string_view> payload_text) {
  if (payload_text.has_value()) {
    if (auto parsed = core::read_stored_payload_object(*payload_text)) return std::move(*parsed);
  }
  return nlohmann::json::object();
}

std::optional<std::string> stored_error_code(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto reason = payload.find("error_reason");
  if (reason == payload.end() || !reason->is_object()) return std::nullopt;
  auto code = reason->find("code");
  // The type is checked at each level because get<std::string>() throws on a value that is not a
  // string.
  if (code == reason->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

bool keeps_stored_error_reason(const nlohmann::json& payload, std::string_view new_code) {
  if (!is_generic_error_code(new_code)) return false;
  const auto stored = stored_error_code(payload);
  // With PERMISSION_DENIED stored, a later SESSION_DROPPED leaves it in place, while STALL_TIMEOUT
  // replaces it.
  return stored.has_value() && !stored->empty() && !is_generic_error_code(*stored);
}

void apply_error_reason(nlohmann::json& payload, std::string_view code, std::string_view message,
                        std::uint64_t now_ms) {
  if (!payload.is_object()) payload = nlohmann::json::object();
  if (!keeps_stored_error_reason(payload, code)) {
    // Code and message are replaced as a pair, so a message does not end up beside another
    // failure's code.
    payload["error_reason"] = nlohmann::json{{"code", code}, {"message", message}};
  }
  // A second error keeps the first finish time.
  if (!payload.contains("finished_at_ms")) payload["finished_at_ms"] = now_ms;
}

std::string encode_payload_text(const nlohmann::json& payload) {
  try {
    // The -1 gives one line without added spaces, and false leaves non-ASCII text unescaped.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

std::string error_status_payload(std::optional<std::string_view> stored_payload_text, std::string_view code,
                                 std::string_view message, std::uint64_t now_ms) {
  nlohmann::json payload = payload_object_from_text(stored_payload_text);
  apply_error_reason(payload, code, message, now_ms);
  return encode_payload_text(payload);
}

nlohmann::json offer_cancelled_payload() {
  nlohmann::json payload = nlohmann::json::object();
  payload["reason"] = "sender_cancelled";
  payload["code"] = codes::kOfferCancelled;
  return payload;
}

}  // namespace vantorile::service
