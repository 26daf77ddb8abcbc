#pragma once
// The session layer's registry: the table of live sessions and everything shared between
// connections (preferred local addresses, connects under way, peers' instance ids and generations,
// parked pool-slot connections, reverse-slot waiters, the pools), this device's identity and
// announced record, and the broadcast channel on which the layer reports to the service.
//
// Lock order, everywhere in the session layer: the sessions map's lock, then one session's mutex,
// then that session's write-half mutex (write_half.mutex()); never the reverse. A session's mutex is
// held only for short reads of the session, never across a network write or a timer. For pools:
// release the pools table before locking a pool's slot list.
//
// The connect, accept, read-loop and pool code reaches the maps through the accessors below and
// the locks named here; the peer maps are behind the manager's own operations. Every map is
// unordered, unbounded and never expires.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async/blocking_pool.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/guarded.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/rw_lock.hpp"
#include "core/base/error.hpp"
#include "core/base/uuid.hpp"
#include "core/discovery/local_networks.hpp"
#include "core/identity/identity.hpp"
#include "core/net/tls_stream.hpp"
#include "core/session/session_event.hpp"
#include "core/session/session_timings.hpp"
#include "core/session/stranger_gate.hpp"
#include "core/wire/device_info.hpp"
#include "core/wire/envelope.hpp"

namespace vantorile::core {

class Database;
class WorkerPool;                        // core/session/worker_pool.hpp
enum class SystemAction : std::uint8_t;  // core/wire/payloads.hpp, with the builders of SystemExtra
class SystemExtra;

// One whole TLS connection of either side, owned by one task at a time (pool slots, parked
// connections). Converts to a std::shared_ptr where a holder needs to share it.
using OwnedTlsStream = std::unique_ptr<TlsStream>;

// A local address to send from: always IPv4 with port 0 in this system.
using BindAddress = asio::ip::tcp::endpoint;

// What a reverse-slot waiter receives: the slot index the peer named and its connection.
using ReverseSlot = std::pair<std::uint8_t, OwnedTlsStream>;

// One live control connection to a peer. Always used under its own mutex (SessionHandle).
struct Session {
  Session(std::string session_id_, DeviceInfo peer_, TlsWriteHalf write_half_, CancellationToken cancel_token_,
          std::uint64_t incarnation_)
      : session_id(std::move(session_id_)),
        peer(std::move(peer_)),
        write_half(std::move(write_half_)),
        cancel_token(std::move(cancel_token_)),
        incarnation(incarnation_) {}

  std::string session_id;  // the key in the sessions map and the conversation row's id
  DeviceInfo peer;         // as the handshake established it
  // A shared handle of the connection's write half; its asynchronous mutex (write_half.mutex())
  // is held for every whole frame written on this session. Copies share the connection.
  TlsWriteHalf write_half;
  CancellationToken cancel_token;  // cancelled on replacement or when the read loop / heartbeat ends
  std::uint64_t incarnation = 0;   // a read loop removes the map entry only while it still carries this
  // When the handshake made it: what runs on the session from then on is the peer's current run's.
  std::chrono::steady_clock::time_point established_at = std::chrono::steady_clock::now();
};

using SessionHandle = std::shared_ptr<Mutexed<Session>>;
SessionHandle make_session_handle(Session session);

// Where the dialler takes its candidate local addresses from. The service fills it from the
// operating system's enumeration (local_addresses_from); tests hand in fixed lists.
struct LocalAddressSource {
  // (IPv4 dotted text, interface name), in the system's adapter order.
  std::function<std::vector<std::pair<std::string, std::string>>()> usable_local_ips;
  // (address, netmask) of the same adapters.
  std::function<std::vector<std::pair<Ipv4Addr, Ipv4Addr>>()> local_interfaces;
};
// Both lists from one enumerator (usable_local_ips / local_interfaces of core/discovery/local_networks.hpp).
LocalAddressSource local_addresses_from(InterfaceEnumerator enumerator);

// Time limits of one dial's attempts. The defaults are the product's.
struct DialLimits {
  std::chrono::steady_clock::duration cached_bind = std::chrono::seconds(5);
  std::chrono::steady_clock::duration unbound = std::chrono::seconds(5);
  std::chrono::steady_clock::duration per_interface = std::chrono::seconds(3);
};

struct SessionManagerOptions {
  LocalAddressSource local_addresses;  // empty functions: no candidates
  DialLimits dial_limits;
  // Where the identity checks and session look-ups run their store calls, off the I/O threads;
  // null: one thread of the manager's own.
  std::shared_ptr<BlockingPool> blocking_pool;
  SessionTimings timings;
};

// This device's announced record behind a short-term (thread) read-write lock, never held across
// a wait: readers copy it out.
class LocalDevice {
 public:
  explicit LocalDevice(DeviceInfo info) : info_(std::move(info)) {}
  DeviceInfo get() const {
    std::shared_lock lk(m_);
    return info_;
  }
  template <class F>
  void update(F&& f) {
    std::unique_lock lk(m_);
    std::forward<F>(f)(info_);
  }

 private:
  mutable std::shared_mutex m_;
  DeviceInfo info_;
};

class SessionManager {
 public:
  // No I/O, no task: the channel (room for 4096 events, no receiver of its own), every map empty,
  // both counters at 1.
  SessionManager(DeviceIdentity identity, DeviceInfo local_device, std::shared_ptr<Database> store,
                 SessionManagerOptions options = {});
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // ---- what the connection code shares ----
  const DeviceIdentity& device_identity() const { return device_identity_; }
  const std::shared_ptr<LocalDevice>& local_device() const { return local_device_; }
  using SessionMap = RwLocked<std::unordered_map<std::string, SessionHandle>>;
  SessionMap& session_map() { return session_map_; }
  BroadcastSender<SessionEvent>& event_sender() { return event_sender_; }
  using ParkedStreams = Mutexed<std::unordered_map<std::uint64_t, OwnedTlsStream>>;
  ParkedStreams& parked_streams() { return parked_streams_; }
  Mutexed<std::unordered_set<std::string>>& connects_in_progress() { return connects_in_progress_; }
  using PreferredBinds = RwLocked<std::unordered_map<std::string, BindAddress>>;  // peer IP text -> local bind
  PreferredBinds& preferred_binds() { return preferred_binds_; }
  using ReverseSlotWaiters = Mutexed<std::unordered_map<std::string, QueueSender<ReverseSlot>>>;
  ReverseSlotWaiters& reverse_slot_waiters() { return reverse_slot_waiters_; }
  using Pools = RwLocked<std::unordered_map<std::string, std::shared_ptr<WorkerPool>>>;
  Pools& pools() { return pools_; }
  // The receiver-side pools by session id; short synchronous sections only.
  using RecvPools = Guarded<std::unordered_map<std::string, std::shared_ptr<WorkerPool>>>;
  RecvPools& recv_pools() { return recv_pools_; }
  const std::shared_ptr<Database>& store() const { return store_; }  // null: none (the application always supplies one)
  // Every store call of this layer goes through it (run_blocking); never null.
  const std::shared_ptr<BlockingPool>& blocking_pool() const { return blocking_pool_; }
  // Connections of peers not identified yet, first contacts per address (core/session/stranger_gate.hpp).
  const std::shared_ptr<StrangerGate>& stranger_gate() const { return stranger_gate_; }
  // Knobs: where dial candidates come from, attempt limits.
  const SessionManagerOptions& options() const { return options_; }

  // ---- operations ----

  // A new handle of the session, or null. Takes no session lock.
  asio::awaitable<SessionHandle> get_session(std::string_view session_id);
  // The id of a live session whose peer id equals device_id or whose peer ip equals ip.
  asio::awaitable<std::optional<std::string>> find_session_for_peer(std::string_view device_id, std::string_view ip);

  // Parks an accepted pool-slot connection; returns its new stream id.
  asio::awaitable<std::uint64_t> park_stream(OwnedTlsStream stream);
  // The parked connection, once; null when unknown or already taken.
  asio::awaitable<OwnedTlsStream> take_pool_stream(std::uint64_t stream_id);

  // Writes the envelope as one frame on the session's connection. The caller holds the session's
  // mutex (its guard is only read); take the write half and release the guard before awaiting
  // when the write may be long: write_envelope does that part.
  asio::awaitable<VoidResult> send_envelope(const Session& session, const MessageEnvelope& envelope);
  // The write-half part of send_envelope: encode, lock the write half, write one frame.
  static asio::awaitable<VoidResult> write_envelope(TlsWriteHalf write_half, const MessageEnvelope& envelope);

  // A system envelope {"action", "task_id", ...extra} on the session; SessionNotReady when absent.
  // Arguments are taken by value: the coroutine may outlive the caller's temporaries.
  asio::awaitable<VoidResult> send_system_action(std::string session_id, SystemAction action, std::string task_id);
  asio::awaitable<VoidResult> send_system_action(std::string session_id, SystemAction action, std::string task_id,
                                                 SystemExtra extra);
  // The same with any action text and any extra (dropped unless an object): for tools and tests
  // that speak as another peer might.
  asio::awaitable<VoidResult> send_raw_system_action(std::string session_id, std::string action, std::string task_id,
                                                     std::optional<nlohmann::json> extra = std::nullopt);
  // The MANIFEST_APPLIED control frame for task_id; SessionNotReady when the session is absent.
  asio::awaitable<VoidResult> send_manifest_applied_frame(std::string session_id, std::string task_id);

  // Publishes without waiting; dropped when nobody listens.
  void emit_session_event(SessionEvent event);
  // Publishes like emit_session_event and, for the kinds that must never be lost
  // (is_lossless_session_event), also queues the event on the intake when one is set, waiting for
  // room: a consumer that falls behind slows the connection that produced the event down instead
  // of losing it. Used by the read loops, the session registration and the listener.
  asio::awaitable<void> deliver_session_event(SessionEvent event);
  // The one consumer that must see every lossless event (the service's event bridge) sets its
  // queue here before it subscribes; a closed queue (the consumer gone) counts as none.
  void set_session_intake(std::optional<QueueSender<SessionEvent>> intake);
  // Each session's messages take at most kIntakeSharePerSession places of the intake at a time:
  // a peer that floods waits for its own messages to be handled and never stands between
  // another peer's message and the consumer. The consumer reports each event it took.
  static constexpr std::size_t kIntakeSharePerSession = 32;
  void intake_taken(const SessionEvent& event);
  BroadcastReceiver<SessionEvent> subscribe_session_events() const { return event_sender_.subscribe(); }

  // Profile change: name and nickname from a non-empty nickname (else nickname none, name kept);
  // avatar from a non-empty avatar, else none.
  void update_announced_profile(const std::optional<std::string>& nickname, const std::optional<std::string>& avatar);

  // Preferred-bind cache entries (peer IP text without port).
  asio::awaitable<void> set_preferred_bind(std::string peer_ip, BindAddress bind);
  asio::awaitable<std::optional<BindAddress>> preferred_bind(std::string_view peer_ip);

  // Copies of the peer maps' entries (none when absent) and their writers.
  asio::awaitable<std::optional<Uuid>> last_known_remote(std::string_view device_id);
  asio::awaitable<void> set_last_known_remote(std::string device_id, Uuid instance_id);
  asio::awaitable<std::optional<std::uint64_t>> peer_generation(std::string_view device_id);
  asio::awaitable<void> set_peer_generation(std::string device_id, std::uint64_t generation);

  // The next value of each counter (the value before the increment; first 1).
  std::uint64_t take_stream_id() { return next_stream_id_->fetch_add(1); }
  std::uint64_t take_incarnation() { return next_incarnation_->fetch_add(1); }
  // The value the next take would give, without taking it.
  std::uint64_t next_stream_id() const { return next_stream_id_->load(); }
  std::uint64_t next_incarnation() const { return next_incarnation_->load(); }

 private:
  const DeviceIdentity device_identity_;
  const std::shared_ptr<LocalDevice> local_device_;
  SessionMap session_map_;
  BroadcastSender<SessionEvent> event_sender_;
  ParkedStreams parked_streams_;
  const std::shared_ptr<std::atomic<std::uint64_t>> next_stream_id_;
  const std::shared_ptr<std::atomic<std::uint64_t>> next_incarnation_;
  Mutexed<std::unordered_set<std::string>> connects_in_progress_;
  PreferredBinds preferred_binds_;
  ReverseSlotWaiters reverse_slot_waiters_;
  Pools pools_;
  RecvPools recv_pools_;
  RwLocked<std::unordered_map<std::string, Uuid>> last_known_remotes_;
  RwLocked<std::unordered_map<std::string, std::uint64_t>> peer_generations_;
  const std::shared_ptr<Database> store_;
  const std::shared_ptr<BlockingPool> blocking_pool_;
  const std::shared_ptr<StrangerGate> stranger_gate_;
  const SessionManagerOptions options_;

  asio::awaitable<void> take_intake_share(const std::string& session_id, const QueueSender<SessionEvent>& intake);
  std::mutex intake_mutex_;
  std::optional<QueueSender<SessionEvent>> intake_;
  std::unordered_map<std::string, std::size_t> intake_shares_;  // under intake_mutex_
};

}  // namespace vantorile::core
