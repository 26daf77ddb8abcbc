#include "core/discovery/announce_packet.hpp"

#include <exception>

#include "core/base/log.hpp"

namespace vantorile::core {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("vantorile_core::discovery");
  return l;
}

}  // namespace

const json::RecordDef<AnnouncePacket>& json_record(std::type_identity<AnnouncePacket>) {
  using P = AnnouncePacket;
  static const auto def = json::RecordDef<P>("AnnouncePacket")
                              .required("v", &P::v)
                              .required("id", &P::id)
                              .required("name", &P::name)
                              .required("platform", &P::platform)
                              .required("port", &P::port)
                              .required("fingerprint", &P::fingerprint)
                              .optional("nickname", &P::nickname)
                              .optional("avatar", &P::avatar);
  return def;
}

Result<std::string> serialize_announce_packet(const AnnouncePacket& packet) {
  try {
    return json::write_json(packet);
  } catch (const std::exception& e) {
    return fail(CoreError::json(e.what()));
  }
}

Result<std::string> build_announce_packet(const AnnouncePacket& packet) {
  auto full = serialize_announce_packet(packet);
  if (!full) return full;
  if (full->size() <= kMaxAnnounceBytes) return full;
  AnnouncePacket stripped = packet;
  stripped.avatar.reset();
  auto out = serialize_announce_packet(stripped);
  if (!out) return out;
  logger()->info("Announce packet too large with avatar ({}B), stripped to {}B", full->size(), out->size());
  return out;
}

Result<AnnouncePacket> decode_announce_packet(std::string_view bytes) { return json::read_json<AnnouncePacket>(bytes); }

Result<std::string> reannounced_payload(std::string_view current, const std::optional<std::string>& nickname,
                                        const std::optional<std::string>& avatar) {
  auto packet = decode_announce_packet(current);
  if (!packet) return fail(std::move(packet.error()));
  packet->nickname = nickname;
  packet->avatar = avatar;
  if (nickname && !nickname->empty()) packet->name = *nickname;
  auto out = serialize_announce_packet(*packet);
  if (!out) return out;
  if (out->size() > kMaxAnnounceBytes) {
    packet->avatar.reset();
    out = serialize_announce_packet(*packet);
  }
  return out;
}

DeviceInfo device_info_from_announce(const AnnouncePacket& packet, std::string sender_ip) {
  return DeviceInfo{packet.id,
                    packet.name,
                    platform_from_text(packet.platform),
                    std::move(sender_ip),
                    packet.port,
                    packet.fingerprint,
                    packet.nickname,
                    packet.avatar};
}

}  // namespace vantorile::core
