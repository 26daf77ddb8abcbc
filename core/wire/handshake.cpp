/*
 * Turns the first frame of a connection into JSON and back, and settles what happens when a peer's
 * body is not a tagged frame. The record and tag tables describe the layout once, and both writing
 * and reading go through them. The accepting side may end in an error, while the dialling side
 * falls back step by step to the record it dialled.
 */
#include "core/wire/handshake.hpp"

#include <utility>

#include "core/base/utf8.hpp"

namespace vantorile::core {

void json_read(json::Reader& r, Uuid& out) {
  const std::string text = r.string("a formatted UUID string");
  // Without a string there is nothing to parse, so the reader's own failure stands and `out` keeps
  // its old value.
  if (!r.ok()) return;
  auto parsed = Uuid::parse(text);
  if (!parsed) {
    r.fail("UUID parsing failed: " + parsed.error());
    return;
  }
  out = *parsed;
}

void json_write(json::Writer& w, const Uuid& u) { w.string(u.to_string()); }

const json::RecordDef<HandshakeDevice>& json_record(std::type_identity<HandshakeDevice>) {
  using R = HandshakeDevice;
  static const auto def = json::RecordDef<R>("variant HandshakeFrame::Device")
                              .required("info", &R::info)
                              .defaulted("instance_id", &R::instance_id)
                              .optional("last_known_remote", &R::last_known_remote, json::Absent::WriteNull);
  return def;
}

const json::RecordDef<HandshakeWorkerV2>& json_record(std::type_identity<HandshakeWorkerV2>) {
  using R = HandshakeWorkerV2;
  static const auto def = json::RecordDef<R>("variant HandshakeFrame::WorkerV2")
                              .required("session_id", &R::session_id)
                              .required("slot_index", &R::slot_index)
                              .required("device_id", &R::device_id)
                              // A missing key means a new slot, but the array form always carries the element.
                              .optional_key("reconnect_for_slot", &R::reconnect_for_slot, json::Absent::WriteNull)
                              .defaulted("sender_generation", &R::sender_generation);
  return def;
}

const json::TaggedDef<HandshakeFrame>& json_tagged(std::type_identity<HandshakeFrame>) {
  // The variant is chosen by the text under `kind`, so these two names are part of the format
  // shared with peers.
  static const auto def = json::TaggedDef<HandshakeFrame>("HandshakeFrame", "kind")
                              .variant<HandshakeDevice>("device")
                              .variant<HandshakeWorkerV2>("worker_v2");
  return def;
}

Result<std::string> serialize_handshake_frame(const HandshakeFrame& frame) {
  std::string out = json::write_json(frame);
  // One check of the finished text covers the string fields of either variant.
  if (!is_valid_utf8(out)) return fail(CoreError::json("handshake frame holds text that is not valid UTF-8"));
  return out;
}

Result<HandshakeFrame> deserialize_handshake_frame(std::string_view body) {
  return json::read_json<HandshakeFrame>(body);
}

Result<HandshakeFrame> read_inbound_handshake(std::string_view body, std::string_view remote_ip) {
  HandshakeFrame frame;
  if (auto tagged = deserialize_handshake_frame(body)) {
    frame = std::move(*tagged);
  } else {
    auto bare = deserialize_device_info(body);
    if (!bare) return fail(std::move(bare.error()));
    frame = HandshakeDevice{std::move(*bare), Uuid::nil(), std::nullopt};
  }
  // Runs after both readings, so an ip the peer wrote into its record is replaced too. A worker_v2
  // frame holds no device record and passes unchanged.
  if (auto* device = std::get_if<HandshakeDevice>(&frame)) device->info.ip = std::string(remote_ip);
  return frame;
}

HandshakeAnswer read_handshake_answer(std::string_view body, const DeviceInfo& dialled) {
  // Starting from the dialled record means a body that neither reader accepts needs no branch of
  // its own.
  HandshakeAnswer answer{dialled, Uuid::nil()};
  auto tagged = deserialize_handshake_frame(body);
  // A well-formed worker_v2 frame fails this test as well and goes on to the bare reading, just
  // like an unreadable body.
  if (tagged && std::holds_alternative<HandshakeDevice>(*tagged)) {
    auto& device = std::get<HandshakeDevice>(*tagged);
    answer.peer = std::move(device.info);
    answer.instance_id = device.instance_id;
  } else if (auto bare = deserialize_device_info(body)) {
    answer.peer = std::move(*bare);
  }
  if (answer.peer.ip.empty()) answer.peer.ip = dialled.ip;
  return answer;
}

}  // namespace vantorile::core
