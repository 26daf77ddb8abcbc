/*
 * Turns an announcement into the JSON text of one datagram and back, and cuts it down when it
 * exceeds kMaxAnnounceBytes. A payload comes either from a full packet or from the current payload
 * plus a profile change; both paths serialize first, drop the avatar when the text is too long,
 * and only then shorten the names. The field table in json_record serves writing and reading
 * alike, so a change there alters the wire format in both directions.
 */
#include "core/discovery/announce_packet.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "core/base/log.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::core {

namespace {

// The text cut to at most `max_bytes` bytes, ending on a character boundary.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
  // Steps over whole characters: with max_bytes 4, a text of three ASCII letters and a two-byte
  // character is cut to the three letters, because 3 + 2 > 4.
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t n = utf8_sequence(text, end);
    // A length of zero counts as one byte; otherwise end would stand still and the loop would not
    // finish.
    if (n == 0) n = 1;
    if (end + n > max_bytes) break;
    end += n;
  }
  return text.substr(0, end);
}

}  // namespace

// A datagram that still exceeds the limit without its avatar is cut by receivers and read by
// nobody; the longest name and nickname that fit are announced instead (the full texts stay in
// the store and the handshake). `encoded` is the packet as it stands.
Result<std::string> fit_announce_names(const AnnouncePacket& packet, std::string encoded) {
  // One byte limit applies to both texts, so the search need not go beyond the longer of them; the
  // shorter one stays whole until the limit falls below its size.
  const std::size_t longest = std::max(packet.name.size(), packet.nickname ? packet.nickname->size() : 0);
  auto shortened = [&](std::size_t max_bytes) {
    AnnouncePacket p = packet;
    p.name = utf8_prefix(p.name, max_bytes);
    if (p.nickname) p.nickname = utf8_prefix(*p.nickname, max_bytes);
    return serialize_announce_packet(p);
  };
  // The largest cut that fits: the encoded length grows with the cut.
  std::size_t lo = 0;
  std::size_t hi = longest;
  std::optional<std::string> best;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto out = shortened(mid);
    if (!out) return out;
    if (out->size() <= kMaxAnnounceBytes) {
      best = std::move(*out);
      lo = mid + 1;
    } else {
      // The bounds are unsigned: mid - 1 at zero would wrap round to a huge hi and the search
      // would go on.
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  if (!best) return encoded;  // nothing but the names can be cut
  discovery_log()->info("Announce packet too large ({}B), name shortened to {}B", encoded.size(), best->size());
  return std::move(*best);
}

const json::RecordDef<AnnouncePacket>& json_record(std::type_identity<AnnouncePacket>) {
  using P = AnnouncePacket;
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid.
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
  // Turns an exception from the writer into an error result, so callers have a single failure path
  // to check.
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
  discovery_log()->info("Announce packet too large with avatar ({}B), stripped to {}B", full->size(), out->size());
  if (out->size() > kMaxAnnounceBytes) return fit_announce_names(stripped, std::move(*out));
  return out;
}

Result<AnnouncePacket> decode_announce_packet(std::string_view bytes) { return json::read_json<AnnouncePacket>(bytes); }

Result<std::string> reannounced_payload(std::string_view current, const std::optional<std::string>& nickname,
                                        const std::optional<std::string>& avatar) {
  auto packet = decode_announce_packet(current);
  if (!packet) return fail(std::move(packet.error()));
  packet->nickname = nickname;
  packet->avatar = avatar;
  // An absent or empty nickname leaves the name that the current payload carries.
  if (nickname && !nickname->empty()) packet->name = *nickname;
  auto out = serialize_announce_packet(*packet);
  if (!out) return out;
  if (out->size() > kMaxAnnounceBytes) {
    packet->avatar.reset();
    out = serialize_announce_packet(*packet);
    // Tests out first because the second serialization can fail too; that error is then returned
    // below.
    if (out && out->size() > kMaxAnnounceBytes) return fit_announce_names(*packet, std::move(*out));
  }
  return out;
}

// The initializer is positional, so its order has to match the field order of DeviceInfo.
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
