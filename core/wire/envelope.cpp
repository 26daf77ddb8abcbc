/*
 * Builds message envelopes and converts them to and from JSON text. make_envelope fills in the id
 * and the creation time around the caller's payload, serialize_message_envelope turns the result
 * into a body, and decode_message_envelope reads such a body back. The table of type texts serves
 * the JSON form as well as the two text conversions.
 */
#include "core/wire/envelope.hpp"

#include <chrono>
#include <utility>

#include "core/base/utf8.hpp"

namespace vantorile::core {

const json::EnumDef<MessageType>& json_enum(std::type_identity<MessageType>) {
  static const auto def =
      json::EnumDef<MessageType>("MessageType", {"text", "file", "image", "screenshot", "system", "ack", "error"})
          .accept_unit_object();
  return def;
}

const json::RecordDef<MessageEnvelope>& json_record(std::type_identity<MessageEnvelope>) {
  using R = MessageEnvelope;
  static const auto def = json::RecordDef<R>("MessageEnvelope")
                              .required("messageId", &R::message_id)
                              .required("sessionId", &R::session_id)
                              .required("type", &R::type)
                              .required("createdAt", &R::created_at)
                              .required("payload", &R::payload);
  return def;
}

std::string_view message_type_as_str(MessageType type) {
  return json_enum(std::type_identity<MessageType>{}).text(type);
}

std::optional<MessageType> message_type_from_str(std::string_view text) {
  const auto& texts = json_enum(std::type_identity<MessageType>{}).texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<MessageType>(i);
  }
  return std::nullopt;
}

Result<std::string> serialize_message_envelope(const MessageEnvelope& envelope) {
  std::string out = json::write_json(envelope);
  // Checking the finished text covers the ids and the payload in one pass; the caller gets an
  // error instead of a body.
  if (!is_valid_utf8(out)) return fail(CoreError::json("message envelope holds text that is not valid UTF-8"));
  return out;
}

Result<MessageEnvelope> decode_message_envelope(std::string_view body) {
  return json::read_json<MessageEnvelope>(body);
}

std::string envelope_created_at(MessageType type, SystemTime at) {
  // Two envelopes made at the same instant can carry different texts: 12:00 in UTC is 14:00 in a
  // zone two hours ahead. Parse these times before comparing them.
  return type == MessageType::System ? rfc3339_utc(at) : rfc3339_local(at);
}

MessageEnvelope make_envelope(std::string session_id, MessageType type, nlohmann::json payload, SystemTime at) {
  return MessageEnvelope{new_message_id(), std::move(session_id), type, envelope_created_at(type, at),
                         std::move(payload)};
}

MessageEnvelope make_envelope(std::string session_id, MessageType type, nlohmann::json payload) {
  return make_envelope(std::move(session_id), type, std::move(payload), std::chrono::system_clock::now());
}

}  // namespace vantorile::core
