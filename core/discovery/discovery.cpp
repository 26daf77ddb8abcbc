#include "core/discovery/discovery.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/log.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::core {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("vantorile_core::discovery");
  return l;
}

Sighting record_sighting(DiscoveredMap& table, DeviceInfo info, MonoClock::time_point now, bool compare_port) {
  auto it = table.find(info.id);
  if (it == table.end()) {
    std::string id = info.id;
    table.emplace(std::move(id), DiscoveredDevice{std::move(info), now, now});
    return Sighting::New;
  }
  const DeviceInfo& old = it->second.info;
  const bool changed = old.name != info.name || old.nickname != info.nickname || old.avatar != info.avatar ||
                       old.ip != info.ip || (compare_port && old.port != info.port);
  it->second.info = std::move(info);
  it->second.last_seen = now;
  return changed ? Sighting::Changed : Sighting::Unchanged;
}

// The text cut to at most `max_bytes` bytes, ending on a character boundary.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t n = utf8_sequence(text, end);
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
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  if (!best) return encoded;  // nothing but the names can be cut
  logger()->info("Announce packet too large ({}B), name shortened to {}B", encoded.size(), best->size());
  return std::move(*best);
}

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
  if (nickname && !nickname->empty()) packet->name = *nickname;
  auto out = serialize_announce_packet(*packet);
  if (!out) return out;
  if (out->size() > kMaxAnnounceBytes) {
    packet->avatar.reset();
    out = serialize_announce_packet(*packet);
    if (out && out->size() > kMaxAnnounceBytes) return fit_announce_names(*packet, std::move(*out));
  }
  return out;
}

DeviceInfo device_info_from_announce(const AnnouncePacket& packet, std::string sender_ip) {
  return DeviceInfo{packet.id,          packet.name,     platform_from_text(packet.platform),
                    std::move(sender_ip), packet.port,   packet.fingerprint,
                    packet.nickname,    packet.avatar};
}

Sighting record_datagram_sighting(DiscoveredMap& table, DeviceInfo info, MonoClock::time_point now) {
  return record_sighting(table, std::move(info), now, false);
}

Sighting record_tcp_sighting(DiscoveredMap& table, DeviceInfo info, MonoClock::time_point now) {
  return record_sighting(table, std::move(info), now, true);
}

std::vector<std::string> expiry_candidates(const DiscoveredMap& table, const DeviceIdSet& exempt,
                                           MonoClock::time_point now, MonoClock::duration age) {
  std::vector<std::string> out;
  for (const auto& [id, d] : table) {
    if (exempt.contains(id)) continue;
    const auto silent = now > d.last_seen ? now - d.last_seen : MonoClock::duration::zero();
    if (silent > age) out.push_back(id);
  }
  return out;
}

std::vector<DeviceInfo> snapshot_of(const DiscoveredMap& table) {
  std::vector<DeviceInfo> out;
  out.reserve(table.size());
  for (const auto& [id, d] : table) out.push_back(d.info);
  return out;
}

bool KnownPeerIps::remember(std::string ip) {
  if (contains(ip)) return false;
  if (entries_.size() >= limit_) entries_.erase(entries_.begin(), entries_.begin() + (entries_.size() - limit_ + 1));
  entries_.push_back(std::move(ip));
  return true;
}

bool KnownPeerIps::contains(std::string_view ip) const {
  return std::find(entries_.begin(), entries_.end(), ip) != entries_.end();
}

UnicastPlan unicast_targets(const KnownPeerIps& known, const std::vector<std::pair<Ipv4Addr, Ipv4Addr>>& interfaces,
                            std::uint16_t port) {
  UnicastPlan plan;
  for (const auto& text : known.entries()) {
    const auto ip = Ipv4Addr::parse(text);
    if (ip && in_subnet_of(*ip, interfaces)) {
      plan.targets.push_back(UdpTarget{*ip, port});
    } else {
      ++plan.skipped;
    }
  }
  return plan;
}

bool is_full_tick(std::size_t known, std::uint64_t tick) {
  if (known < 11) return true;
  if (known < 21) return tick % 3 == 0;
  return tick % 5 == 0;
}

bool ReceiveErrorCount::on_error() {
  if (count_ != UINT32_MAX) ++count_;
  return count_ == 1 || count_ % 60 == 0;
}

void apply_announced_profile(DeviceInfo& record, std::optional<std::string> nickname,
                             std::optional<std::string> avatar) {
  if (nickname && nickname->empty()) nickname.reset();
  if (avatar && avatar->empty()) avatar.reset();
  if (nickname) record.name = *nickname;
  record.nickname = std::move(nickname);
  record.avatar = std::move(avatar);
}

}  // namespace vantorile::core
