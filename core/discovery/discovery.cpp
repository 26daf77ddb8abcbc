/*
 * Holds the decisions behind discovery as functions over data the caller passes in; they open no
 * sockets, take no locks and read no clock. The discovery tasks call them with the current time
 * and with the table or address list already locked, then act on the result by sending events or
 * datagrams.
 */
#include "core/discovery/discovery.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/log.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::core {

namespace {

Sighting record_sighting(DiscoveredMap& table, DeviceInfo info, MonoClock::time_point now, bool compare_port) {
  auto it = table.find(info.id);
  if (it == table.end()) {
    // Copied first: info is moved within the same call, and argument evaluation order is not
    // fixed.
    std::string id = info.id;
    table.emplace(std::move(id), DiscoveredDevice{std::move(info), now, now});
    return Sighting::New;
  }
  const DeviceInfo& old = it->second.info;
  // Compared before the move below, since old refers to the very record being overwritten.
  const bool changed = old.name != info.name || old.nickname != info.nickname || old.avatar != info.avatar ||
                       old.ip != info.ip || (compare_port && old.port != info.port);
  it->second.info = std::move(info);
  it->second.last_seen = now;
  return changed ? Sighting::Changed : Sighting::Unchanged;
}

}  // namespace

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
    // Strictly greater: with an age of 15 s, a device silent for exactly 15 s stays.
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
  // Makes room for one entry: at 30 of 30, 30 - 30 + 1 = 1 oldest address goes.
  if (entries_.size() >= limit_)
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - limit_ + 1));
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

// Tick 0 is full for any number of peers. With 15 peers the full ticks are 0, 3, 6 and so on,
// which at a 2 s tick means every 6 s.
bool is_full_tick(std::size_t known, std::uint64_t tick) {
  if (known < 11) return true;
  if (known < 21) return tick % 3 == 0;
  return tick % 5 == 0;
}

bool ReceiveErrorCount::on_error() {
  // Stops at the maximum instead of wrapping to 0. That maximum, 4294967295, is not a multiple of
  // 60, so a saturated count logs nothing more until a success resets it.
  if (count_ != UINT32_MAX) ++count_;
  return count_ == 1 || count_ % 60 == 0;
}

void apply_announced_profile(DeviceInfo& record, std::optional<std::string> nickname,
                             std::optional<std::string> avatar) {
  if (nickname && nickname->empty()) nickname.reset();
  if (avatar && avatar->empty()) avatar.reset();
  // Copied before nickname is moved into the record. Without a nickname the name stays as it was.
  if (nickname) record.name = *nickname;
  record.nickname = std::move(nickname);
  record.avatar = std::move(avatar);
}

}  // namespace vantorile::core
