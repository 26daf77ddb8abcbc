#pragma once
// LAN discovery: the announce datagram, the table of devices heard recently, the memory of peer
// addresses, and the discovery object whose announcer, receiver and expiry tasks keep them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/broadcast.hpp"
#include "core/base/error.hpp"
#include "core/discovery/announce_packet.hpp"
#include "core/discovery/local_networks.hpp"
#include "core/json/json_record.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {

inline constexpr std::size_t kKnownPeerLimit = 30;
inline constexpr std::size_t kDiscoveryEventCapacity = 1024;
inline constexpr std::size_t kBurstChannelCapacity = 4;
inline constexpr std::size_t kReceiveBufferBytes = 4096;
inline constexpr int kBurstSends = 3;

using MonoClock = std::chrono::steady_clock;

// ---- The table of discovered devices ----

struct DiscoveredDevice {
  DeviceInfo info;
  MonoClock::time_point first_seen;
  MonoClock::time_point last_seen;
};

using DiscoveredMap = std::map<std::string, DiscoveredDevice>;
using DeviceIdSet = std::set<std::string>;

enum class Sighting : std::uint8_t { New, Changed, Unchanged };

// Stores the device as heard now (replacing the whole record, keeping first_seen). A datagram is a
// change when name, nickname, avatar or ip differ; a session registration also compares the port.
Sighting record_datagram_sighting(DiscoveredMap& table, DeviceInfo info, MonoClock::time_point now);
Sighting record_tcp_sighting(DiscoveredMap& table, DeviceInfo info, MonoClock::time_point now);

inline constexpr std::chrono::nanoseconds kExpiryAge = std::chrono::seconds(15);

// Ids not in `exempt` whose last sighting lies more than `age` before now (a sighting later than
// now counts as no time), in the table's order.
std::vector<std::string> expiry_candidates(const DiscoveredMap& table, const DeviceIdSet& exempt,
                                           MonoClock::time_point now, MonoClock::duration age = kExpiryAge);

std::vector<DeviceInfo> snapshot_of(const DiscoveredMap& table);

// What discovery reports: a device entered the table or changed, or a device left it.
struct DiscoveryEvent {
  enum class Kind : std::uint8_t { Discovered, Lost };
  Kind kind = Kind::Discovered;
  DeviceInfo info;        // Discovered
  std::string device_id;  // both kinds

  static DiscoveryEvent discovered(DeviceInfo info) {
    std::string id = info.id;
    return {Kind::Discovered, std::move(info), std::move(id)};
  }
  static DiscoveryEvent lost(std::string id) { return {Kind::Lost, {}, std::move(id)}; }
};

// ---- Known peer addresses ----

// The unicast announce targets, in insertion order, at most `limit` of them: a new address beyond
// the limit pushes out the oldest.
class KnownPeerIps {
 public:
  explicit KnownPeerIps(std::size_t limit = kKnownPeerLimit) : limit_(limit == 0 ? 1 : limit) {}

  // Adds the address (once); false when it was there already.
  bool remember(std::string ip);
  bool contains(std::string_view ip) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::size_t limit_;
  std::vector<std::string> entries_;
};

struct UnicastPlan {
  std::vector<UdpTarget> targets;  // the known addresses on a local subnet, in the set's order
  std::size_t skipped = 0;         // entries left out (other subnets, or not an address)
};
UnicastPlan unicast_targets(const KnownPeerIps& known, const std::vector<std::pair<Ipv4Addr, Ipv4Addr>>& interfaces,
                            std::uint16_t port = kDiscoveryPort);

// Whether the announcer's tick counter value `tick` is a full tick (broadcasts and known peers)
// rather than a broadcast-only one, with `known` peer addresses: every tick up to 10, every third
// from 11 to 20, every fifth from 21.
bool is_full_tick(std::size_t known, std::uint64_t tick);

// Consecutive receive errors: counted (saturating), logged on the first and on every 60th.
class ReceiveErrorCount {
 public:
  // Counts one error; true when it is to be logged.
  bool on_error();
  void on_success() { count_ = 0; }
  std::uint32_t count() const { return count_; }

 private:
  std::uint32_t count_ = 0;
};

// ---- The device record presented in session handshakes ----

// Empty texts count as absent; a nickname also becomes the name.
void apply_announced_profile(DeviceInfo& record, std::optional<std::string> nickname,
                             std::optional<std::string> avatar);

// The session layer's own device record behind a blocking reader-writer lock.
class LocalDeviceRecord {
 public:
  explicit LocalDeviceRecord(DeviceInfo info) : info_(std::move(info)) {}
  DeviceInfo get() const {
    std::shared_lock lock(m_);
    return info_;
  }
  void set(DeviceInfo info) {
    std::unique_lock lock(m_);
    info_ = std::move(info);
  }
  void update_announced_profile(std::optional<std::string> nickname, std::optional<std::string> avatar) {
    std::unique_lock lock(m_);
    apply_announced_profile(info_, std::move(nickname), std::move(avatar));
  }

 private:
  mutable std::shared_mutex m_;
  DeviceInfo info_;
};

// ---- The discovery object ----

// Knobs; the defaults are the values the product runs with. Tests bind to loopback addresses,
// inject their own interface list and shorten the intervals.
struct DiscoveryOptions {
  std::string listen_address = "0.0.0.0";
  std::uint16_t listen_port = kDiscoveryPort;
  std::string announcer_address = "0.0.0.0";     // the announcer's socket takes any free port on it
  std::uint16_t announce_port = kDiscoveryPort;  // destination port of every announcement
  // Appended to the broadcast targets of every cycle; none to leave it out.
  std::optional<Ipv4Addr> limited_broadcast = Ipv4Addr::limited_broadcast();
  // The system's interface addresses (platform::interface_enumerator()); without one the
  // enumeration counts as failed.
  InterfaceEnumerator interfaces;
  std::chrono::milliseconds burst_gap{300};
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds expiry_period{5000};
  std::chrono::nanoseconds expiry_age = kExpiryAge;
  std::chrono::milliseconds receive_error_pause{1000};
  std::size_t known_peer_limit = kKnownPeerLimit;
};

// What this device announces (its DeviceInfo without id and ip).
struct DiscoveryProfile {
  std::string name;
  std::string fingerprint;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  std::uint16_t port = 0;
  Platform platform = Platform::Linux;
};

// The discovery object: the table of discovered devices, the known peer addresses, the
// announcement, and the three tasks (announcer, receiver, expiry) that one start runs until
// stop (or destruction) cancels them. Thread-safe; shared by the service and its commands.
class DiscoveryService {
 public:
  DiscoveryService(std::string local_device_id, DiscoveryOptions options);
  ~DiscoveryService();  // ends the tasks
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  const std::string& local_device_id() const;

  // Encodes the announcement and, when discovery is not running, binds the listener and starts the
  // tasks on the calling coroutine's executor under a fresh cancellation token (tasks of an earlier
  // start that still run, such as a receiver whose announcer ended by itself, are ended and waited
  // for first); when it runs, replaces the announcement and asks for a burst. The only error is an
  // announcement that cannot be encoded (kind Json); a listener that cannot be bound is logged.
  asio::awaitable<VoidResult> start(DiscoveryProfile profile);
  // Cancels the tasks. Never waits.
  void stop();
  bool is_running() const;

  // Rewrites nickname, avatar and (with a non-empty nickname) name in the announcement, then asks
  // for a burst.
  asio::awaitable<void> reannounce_profile(std::optional<std::string> nickname, std::optional<std::string> avatar);

  asio::awaitable<void> remember_peer_ip(std::string ip);
  asio::awaitable<void> forget_peer(std::string device_id);
  asio::awaitable<void> register_device_via_tcp(DeviceInfo info);
  asio::awaitable<void> exempt_from_expiry(std::string device_id);
  // Whether the device is among those with a live session (never expired while there).
  asio::awaitable<bool> is_exempt_from_expiry(std::string device_id);
  asio::awaitable<void> remove_discovered_device(std::string device_id);
  // For a device whose last session ended: expires it as the expiry task would, now and once
  // more after the expiry age (plus one expiry period), also while discovery is not running, so a
  // peer known only through its session goes offline when nothing else is heard of it.
  asio::awaitable<void> expire_when_silent(std::string device_id);
  asio::awaitable<std::vector<DeviceInfo>> snapshot_discovered_devices();
  asio::awaitable<std::vector<std::string>> known_peer_ips();

  BroadcastReceiver<DiscoveryEvent> subscribe_discovery_events() const;

  // Through the injected interface enumeration.
  std::vector<UdpTarget> interface_broadcast_targets() const;
  std::vector<std::pair<std::string, std::string>> usable_local_ips() const;
  std::vector<std::pair<Ipv4Addr, Ipv4Addr>> local_interfaces() const;
  bool local_ip_in_subnet_of(Ipv4Addr ip) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

std::shared_ptr<DiscoveryService> discovery_new(std::string local_device_id, DiscoveryOptions options = {});

}  // namespace vantorile::core
