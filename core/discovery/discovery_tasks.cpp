// The discovery object and its three tasks: announcer, receiver and expiry.

#include <algorithm>
#include <atomic>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/async/cancellation.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/rw_lock.hpp"
#include "core/async/select.hpp"
#include "core/async/select_any.hpp"
#include "core/async/sleep.hpp"
#include "core/base/log.hpp"
#include "core/discovery/discovery.hpp"

namespace vantorile::core {

namespace {

using asio::ip::udp;
using State = DiscoveryService::State;
using StatePtr = std::shared_ptr<State>;

udp::endpoint endpoint_of(const UdpTarget& t) { return udp::endpoint(asio::ip::address_v4(t.addr.value), t.port); }

// Returns the error instead of throwing, so a target that cannot be reached does not end the
// announce cycle. The socket, payload and target are references and must outlive the await.
asio::awaitable<std::error_code> send_to(udp::socket& socket, const std::string& payload, const UdpTarget& to) {
  std::error_code ec;
  co_await socket.async_send_to(asio::buffer(payload), endpoint_of(to), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

// Everything the service object and its tasks share. Each task holds it through a shared_ptr, so
// it outlives the service object until the last task has ended. The containers sit behind
// awaitable reader-writer locks, while start_mutex guards the token and task group, which are
// swapped without suspending.
struct DiscoveryService::State {
  struct BurstRequest {};

  // The tasks of one start. `ended` is cancelled once the last of them has ended, so a later
  // start can wait until their sockets are closed. It begins with one hold for the start itself,
  // so a task that ends before its siblings are spawned cannot signal early.
  struct TaskGroup {
    std::atomic<int> live{1};
    CancellationToken ended;

    void add() { live.fetch_add(1); }
    void done() {
      // fetch_sub returns the value before the subtraction, so 1 marks the last holder. With a
      // bound listener the count goes from 1 to 4 by three adds, drops to 3 when the start lets
      // go, and the last task to end sees 1.
      if (live.fetch_sub(1) == 1) ended.cancel();
    }
  };

  // Members are initialized in declaration order, so opt has to stay declared before
  // known_peer_ips, which reads its limit from it.
  State(std::string id, DiscoveryOptions o)
      : local_device_id(std::move(id)), opt(std::move(o)), known_peer_ips(KnownPeerIps(opt.known_peer_limit)) {}

  const std::string local_device_id;
  const DiscoveryOptions opt;
  RwLocked<DiscoveredMap> discovered_devices;
  RwLocked<KnownPeerIps> known_peer_ips;
  RwLocked<DeviceIdSet> expiry_exempt;
  BroadcastSender<DiscoveryEvent> event_tx{kDiscoveryEventCapacity};
  RwLocked<std::string> announce_payload;
  std::atomic<bool> running{false};
  // Number of the latest start. An announcer compares it with its own number before it clears
  // running.
  std::atomic<std::uint64_t> start_generation{0};
  // Null until a start installs a sender, and again after a stop that got the lock.
  RwLocked<std::shared_ptr<QueueSender<BurstRequest>>> burst_tx;

  // The token of the latest start and the tasks it runs.
  std::mutex start_mutex;
  // Copies share one cancelled state: cancelling this one also ends the tasks that were given a
  // copy.
  CancellationToken cancel_token;
  std::shared_ptr<TaskGroup> tasks;

  // Enumerates anew on each call and caches nothing here, so a network that comes up is used from
  // the next cycle on.
  Result<std::vector<InterfaceAddress>> interfaces() const { return enumerate_interfaces(opt.interfaces); }
  std::vector<UdpTarget> broadcast_targets() const {
    // The namespace qualifier is needed: inside this nested type the plain name would find the
    // DiscoveryService member function of the same name.
    return core::interface_broadcast_targets(interfaces(), opt.announce_port, opt.limited_broadcast);
  }
};

namespace {

using BurstRequest = State::BurstRequest;
using TaskGroup = State::TaskGroup;

// One announce cycle: every broadcast target, then the known peers on a local subnet.
asio::awaitable<void> discovery_targets(State& s, udp::socket& socket, const std::string& payload, bool log_targets) {
  const auto broadcast = s.broadcast_targets();
  if (log_targets) {
    std::vector<std::string> t;
    for (const auto& b : broadcast) t.push_back(b.to_string());
    discovery_log()->info("Discovery broadcast targets: {}", format_quoted_list(t));
  }
  for (const auto& b : broadcast) {
    // A failure affects this one target; the loop goes on with the next.
    if (auto ec = co_await send_to(socket, payload, b)) {
      discovery_log()->debug("Broadcast to {} failed: {}", b.to_string(), IoError::from_code(ec).message);
    }
  }
  // Held across the sends: a peer remembered meanwhile waits for the cycle to end.
  auto peers = co_await s.known_peer_ips.read();
  // Without known peers the second interface enumeration is spared.
  if (peers->empty()) co_return;
  const auto plan = unicast_targets(*peers, local_interfaces(s.interfaces()), s.opt.announce_port);
  if (log_targets) {
    std::vector<std::string> t;
    for (const auto& u : plan.targets) t.push_back(u.addr.to_string());
    discovery_log()->info("Discovery unicast targets (same subnet): {}", format_quoted_list(t));
    if (plan.skipped > 0) discovery_log()->info("Skipped {} peer IPs on other subnets", plan.skipped);
  }
  // Send results are dropped here: a known peer may simply be offline, and the next full cycle
  // tries again.
  for (const auto& u : plan.targets) co_await send_to(socket, payload, u);
}

// Returns a copy so that the read lock is gone before any send begins; a profile change then need
// not wait for the network.
asio::awaitable<std::string> payload_copy(State& s) { co_return *co_await s.announce_payload.read(); }

// Three cycles, a pause after the first two; neither the sends nor the pauses stop for
// cancellation. False when the token was found cancelled before a step.
asio::awaitable<bool> burst(State& s, udp::socket& socket, const CancellationToken& token) {
  for (int step = 0; step < kBurstSends; ++step) {
    if (token.is_cancelled()) co_return false;
    // Fetched anew for each step, so a profile changed during a pause is already in the next
    // cycle. Only the first step logs its targets.
    const auto payload = co_await payload_copy(s);
    co_await discovery_targets(s, socket, payload, step == 0);
    // No pause follows the last cycle: with the default gap of 300 ms a burst spends 600 ms
    // pausing, plus the time for sending.
    if (step + 1 < kBurstSends) co_await sleep_for(s.opt.burst_gap);
  }
  co_return true;
}

// Sends an opening burst, then waits in a loop for cancellation, a reply address, a burst request
// or the next tick. An error is returned only when the socket cannot be set up; cancellation is a
// normal end.
asio::awaitable<std::expected<void, IoError>> announcer_task(StatePtr s, CancellationToken token,
                                                             QueueReceiver<std::string> replies,
                                                             QueueReceiver<BurstRequest> bursts) {
  udp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  const auto bind_addr = asio::ip::make_address_v4(s->opt.announcer_address, ec);
  // Each step runs only while ec is clear, so the first failure is the one reported.
  if (!ec) socket.open(udp::v4(), ec);
  // Port 0 lets the system choose a free port, which keeps this socket apart from the listener on
  // the discovery port.
  if (!ec) socket.bind(udp::endpoint(bind_addr, 0), ec);
  // Without this option the system refuses to send to broadcast addresses.
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return std::unexpected(IoError::from_code(ec));
  discovery_log()->info("Discovery announcer started");

  if (!co_await burst(*s, socket, token)) co_return std::expected<void, IoError>{};
  std::uint64_t tick = 0;
  using W = MpscWait<std::string, BurstRequest>;
  for (;;) {
    // The read lock lives only until the end of this statement, so it is not held during the wait
    // below. The kind of tick is settled here: a peer remembered during the wait counts from the
    // next pass.
    const std::size_t known = (co_await s->known_peer_ips.read())->size();
    const bool full = is_full_tick(known, tick);
    // A fresh timer each pass: a reply or a burst postpones the next tick.
    auto w = co_await select_cancel_or_mpsc(token, replies, bursts, s->opt.tick);
    switch (w.which) {
      case W::Cancelled:
        co_return std::expected<void, IoError>{};
      // A newly discovered device is answered directly, so it learns of this one without waiting
      // for the next broadcast. Text that is not an IPv4 address is passed over.
      case W::First: {
        const auto payload = co_await payload_copy(*s);
        if (const auto peer = Ipv4Addr::parse(*w.first)) {
          co_await send_to(socket, payload, UdpTarget{*peer, s->opt.announce_port});
        }
        break;
      }
      case W::Second:
        discovery_log()->info("Discovery restart burst triggered");
        if (!co_await burst(*s, socket, token)) co_return std::expected<void, IoError>{};
        break;
      case W::Slept: {
        const auto payload = co_await payload_copy(*s);
        if (full) {
          co_await discovery_targets(*s, socket, payload, false);
        } else {
          // The ticks between full ones leave out the known peers, which limits unicast traffic as
          // their number grows.
          for (const auto& b : s->broadcast_targets()) co_await send_to(socket, payload, b);
        }
        // Advances on elapsed ticks alone; replies and bursts do not shift the rhythm of full
        // ticks.
        ++tick;
        break;
      }
    }
  }
}

asio::awaitable<void> announcer_wrapper(StatePtr s, CancellationToken token, QueueReceiver<std::string> replies,
                                        QueueReceiver<BurstRequest> bursts, std::uint64_t generation) {
  auto r = co_await announcer_task(s, std::move(token), std::move(replies), std::move(bursts));
  if (!r) discovery_log()->error("Announcer error: {}", r.error().message);
  // Clears the flag only for the latest start. If start 1's announcer ends after start 2 has
  // raised the generation to 2, then 2 differs from 1 and running stays set for the new tasks.
  if (s->start_generation.load() == generation) s->running.store(false);
}

asio::awaitable<void> process_packet(State& s, const AnnouncePacket& packet, const std::string& ip,
                                     QueueSender<std::string>& replies) {
  DeviceInfo info = device_info_from_announce(packet, ip);
  // Held until the function returns, so the event is sent under the lock. The expiry task also
  // sends under it and therefore cannot report the device lost before it was reported discovered.
  auto table = co_await s.discovered_devices.write();
  // The table gets a copy of info, because the log lines and the event below still need it.
  switch (record_datagram_sighting(*table, info, MonoClock::now())) {
    case Sighting::New:
      discovery_log()->info("Discovered new device: {} ({}) at {}", info.name, info.id, info.ip);
      s.event_tx.send(DiscoveryEvent::discovered(std::move(info)));
      (void)replies.try_send(ip);
      break;
    case Sighting::Changed:
      discovery_log()->info("Device info updated: {} ({})", info.name, info.id);
      s.event_tx.send(DiscoveryEvent::discovered(std::move(info)));
      break;
    case Sighting::Unchanged:
      break;
  }
  // The sender's address is unauthenticated: the cap of remembered addresses applies here too, so
  // a flood of spoofed datagrams cannot grow the set without bound.
  auto peers = co_await s.known_peer_ips.write();
  // Reached for unchanged devices too, so an address pushed out by the limit returns with the next
  // datagram from it.
  peers->remember(ip);
}

// Owns the listening socket, which closes when this coroutine ends; a later start relies on that
// before it binds the port again.
asio::awaitable<void> receiver_task(StatePtr s, udp::socket socket, CancellationToken token,
                                    QueueSender<std::string> replies) {
  // Larger than the 1200 bytes an announcement is meant to fit in. The buffer is reused for each
  // datagram, which works because the decoded packet owns its strings.
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  ReceiveErrorCount errors;
  for (;;) {
    auto r = co_await select_cancel_or_udp(token, socket, buffer);
    // Not completed means the token was cancelled. A socket error counts as completed and is found
    // in the inner result.
    if (!r.completed()) co_return;
    if (!*r) {
      if (errors.on_error()) {
        const auto* io = r->error().io_error();
        discovery_log()->warn("Discovery recv error (count={}): {}", errors.count(),
                              io != nullptr ? io->message : r->error().display());
      }
      // Keeps a persistent socket error from turning the loop into a busy one. The pause does not
      // watch the token, so a cancellation is noticed at the next wait.
      co_await sleep_for(s->opt.receive_error_pause);
      continue;
    }
    errors.on_success();
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), (*r)->size);
    auto packet = decode_announce_packet(bytes);
    // Drops undecodable datagrams without a log line, and this device's own broadcasts, which come
    // back to its listener.
    if (!packet || packet->id == s->local_device_id) continue;
    co_await process_packet(*s, *packet, (*r)->from.address().to_string(), replies);
  }
}

asio::awaitable<void> expiry_task(StatePtr s, CancellationToken token) {
  for (;;) {
    if (co_await select_cancel_or_sleep(token, s->opt.expiry_period, WaitMode::RandomStart) != WaitEnd::Completed) {
      co_return;
    }
    // Lock order is the device table first, then the exemptions, as in expire_one_if_silent.
    // Taking them the other way round elsewhere could deadlock.
    auto table = co_await s->discovered_devices.write();
    auto exempt = co_await s->expiry_exempt.read();
    // The candidates are copies of the ids, so erasing from the table does not disturb this loop.
    // The erase comes before the move, which empties id.
    for (auto& id : expiry_candidates(*table, *exempt, MonoClock::now(), s->opt.expiry_age)) {
      table->erase(id);
      s->event_tx.send(DiscoveryEvent::lost(std::move(id)));
    }
  }
}

void spawn_in(const asio::any_io_executor& ex, const std::shared_ptr<TaskGroup>& group, asio::awaitable<void> task) {
  // Counted before the spawn, so a task that ends at once cannot bring the count to zero early.
  group->add();
  asio::co_spawn(ex, std::move(task), [group](std::exception_ptr e) {
    if (e) {
      // Rethrown only to reach the message; the exception ends here and does not get to the
      // executor.
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        discovery_log()->error("Discovery task failed: {}", x.what());
      } catch (...) {
        discovery_log()->error("Discovery task failed");
      }
    }
    // Runs after a failure as well; a missed release would leave the next start waiting for ended
    // without end.
    group->done();
  });
}

// Makes the listener; none (logged) when it cannot be bound.
std::optional<udp::socket> bind_listener(const asio::any_io_executor& ex, const DiscoveryOptions& opt) {
  udp::socket sock(ex);
  std::error_code ec;
  const auto addr = asio::ip::make_address_v4(opt.listen_address, ec);
  if (!ec) sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(addr, opt.listen_port), ec);
  if (ec) {
    discovery_log()->error(
        "Discovery listener FAILED to bind port {}: {}. Another instance may be running. Device will NOT be "
        "discoverable by others!",
        opt.listen_port, IoError::from_code(ec).message);
    // The caller carries on without a receiver: this device still announces itself but hears no
    // datagrams.
    return std::nullopt;
  }
  discovery_log()->info("Discovery listener bound to {}:{}", opt.listen_address, opt.listen_port);
  return sock;
}

// Asks the announcer for a burst without waiting; false when the channel is full or closed.
asio::awaitable<std::expected<void, QueueError>> request_burst(State& s) {
  // The read lock keeps the sender in place during the call; try_send does not suspend, so the
  // lock is held only briefly.
  auto tx = co_await s.burst_tx.read();
  // No sender means no start to ask, which counts as success rather than as a closed queue.
  if (!*tx) co_return std::expected<void, QueueError>{};
  co_return (**tx).try_send(BurstRequest{});
}

}  // namespace

DiscoveryService::DiscoveryService(std::string local_device_id, DiscoveryOptions options)
    : s_(std::make_shared<State>(std::move(local_device_id), std::move(options))) {}

// Only requests the end. The tasks hold the shared state themselves and wind down after this
// object is gone.
DiscoveryService::~DiscoveryService() { stop(); }

std::shared_ptr<DiscoveryService> discovery_new(std::string local_device_id, DiscoveryOptions options) {
  return std::make_shared<DiscoveryService>(std::move(local_device_id), std::move(options));
}

const std::string& DiscoveryService::local_device_id() const { return s_->local_device_id; }

bool DiscoveryService::is_running() const { return s_->running.load(); }

asio::awaitable<VoidResult> DiscoveryService::start(DiscoveryProfile profile) {
  // The local copy keeps the state alive across suspensions even if the service object is
  // destroyed meanwhile; the other coroutines below do the same.
  StatePtr s = s_;
  AnnouncePacket packet;
  packet.v = kAnnounceVersion;
  packet.id = s->local_device_id;
  packet.name = std::move(profile.name);
  packet.platform = std::string(platform_as_str(profile.platform));
  packet.port = profile.port;
  packet.fingerprint = std::move(profile.fingerprint);
  packet.nickname = std::move(profile.nickname);
  packet.avatar = std::move(profile.avatar);
  // Encoded before any shared state is touched, so a failure leaves a running discovery and its
  // announcement as they were.
  auto payload = build_announce_packet(packet);
  if (!payload) co_return fail(std::move(payload.error()));

  bool was_running = false;
  // The exchange lets exactly one of several concurrent callers go on to start the tasks; the
  // others only replace the announcement.
  if (!s->running.compare_exchange_strong(was_running, true)) {
    discovery_log()->info("Discovery already running, retriggering announce burst");
    *co_await s->announce_payload.write() = std::move(*payload);
    const auto r = co_await request_burst(*s);
    // Harmless: a burst reads the announcement when it runs, so those already queued send the text
    // stored above.
    if (!r && r.error() == QueueError::Full) discovery_log()->debug("burst already queued, skipping");
    if (!r && r.error() == QueueError::Closed) discovery_log()->warn("burst channel closed (announcer exited?)");
    co_return VoidResult{};
  }

  // fetch_add returns the old value, so the first start is generation 1.
  const std::uint64_t generation = s->start_generation.fetch_add(1) + 1;
  // Each start runs under a token of its own, so discovery can be started again after a stop.
  // Whatever an earlier start left running (its receiver and expiry task outlive an announcer that
  // ended by itself) is ended first, and its listener closed before this one binds the port.
  const CancellationToken token;
  auto group = std::make_shared<TaskGroup>();
  std::shared_ptr<TaskGroup> previous;
  {
    // The old token is cancelled and replaced under one lock, so a concurrent stop reaches either
    // the old tasks or the new token and not a state in between. The mutex is released before the
    // await below, as a std::mutex must not be held across a suspension.
    std::lock_guard lk(s->start_mutex);
    s->cancel_token.cancel();
    s->cancel_token = token;
    previous = std::exchange(s->tasks, group);
  }
  // Waits until the last earlier task has ended and its socket is closed; otherwise the bind below
  // could find the port taken by this very process.
  if (previous) co_await previous->ended.cancelled();

  *co_await s->announce_payload.write() = std::move(*payload);

  const auto ex = co_await asio::this_coro::executor;
  auto listener = bind_listener(ex, s->opt);
  auto [reply_tx, reply_rx] = make_unbounded_queue<std::string>();
  auto [burst_tx, burst_rx] = make_bounded_queue<BurstRequest>(kBurstChannelCapacity);
  *co_await s->burst_tx.write() = std::make_shared<QueueSender<BurstRequest>>(std::move(burst_tx));

  spawn_in(ex, group, announcer_wrapper(s, token, std::move(reply_rx), std::move(burst_rx), generation));
  // Without a listener only the announcer and the expiry task run, and the start still succeeds.
  if (listener) spawn_in(ex, group, receiver_task(s, std::move(*listener), token, std::move(reply_tx)));
  spawn_in(ex, group, expiry_task(s, token));
  group->done();  // the start's own hold
  co_return VoidResult{};
}

void DiscoveryService::stop() {
  {
    std::lock_guard lk(s_->start_mutex);
    s_->cancel_token.cancel();
  }
  // Cleared here, without waiting for the announcer, so the next start takes the full path at
  // once.
  s_->running.store(false);
  // Only tries for the lock, because stop must not wait. If it is busy the old sender stays until
  // the next start replaces it.
  if (auto tx = s_->burst_tx.try_write()) **tx = nullptr;
}

asio::awaitable<void> DiscoveryService::reannounce_profile(std::optional<std::string> nickname,
                                                           std::optional<std::string> avatar) {
  StatePtr s = s_;
  {
    // Held from reading the old announcement to storing the new one, so two profile changes cannot
    // overwrite each other. It is released before the burst is requested, and on failure the old
    // text stays.
    auto payload = co_await s->announce_payload.write();
    if (auto next = reannounced_payload(*payload, nickname, avatar)) *payload = std::move(*next);
  }
  (void)co_await request_burst(*s);
}

asio::awaitable<void> DiscoveryService::remember_peer_ip(std::string ip) {
  StatePtr s = s_;
  (co_await s->known_peer_ips.write())->remember(std::move(ip));
}

// Lifts the exemption from expiry; the table entry and the remembered addresses are left as they
// are.
asio::awaitable<void> DiscoveryService::forget_peer(std::string device_id) {
  StatePtr s = s_;
  (co_await s->expiry_exempt.write())->erase(device_id);
}

asio::awaitable<bool> DiscoveryService::is_exempt_from_expiry(std::string device_id) {
  StatePtr s = s_;
  co_return (co_await s->expiry_exempt.read())->contains(device_id);
}

// The id need not be in the device table yet, and adding it twice has no further effect.
asio::awaitable<void> DiscoveryService::exempt_from_expiry(std::string device_id) {
  StatePtr s = s_;
  (co_await s->expiry_exempt.write())->insert(std::move(device_id));
}

asio::awaitable<void> DiscoveryService::register_device_via_tcp(DeviceInfo info) {
  StatePtr s = s_;
  if (info.id == s->local_device_id) co_return;
  // Carried out of the block so that the table lock is released before logging and sending the
  // event.
  Sighting sighting;
  {
    auto table = co_await s->discovered_devices.write();
    // Passes a copy, since info is still needed for the log lines and the event.
    sighting = record_tcp_sighting(*table, info, MonoClock::now());
  }
  switch (sighting) {
    case Sighting::New:
      discovery_log()->info("Registered device via TCP: {} ({})", info.name, info.id);
      s->event_tx.send(DiscoveryEvent::discovered(std::move(info)));
      break;
    case Sighting::Changed:
      discovery_log()->info("Device info updated via TCP: {} ({})", info.name, info.id);
      s->event_tx.send(DiscoveryEvent::discovered(std::move(info)));
      break;
    case Sighting::Unchanged:
      discovery_log()->debug("Refreshed last_seen for existing device via TCP: {}", info.id);
      break;
  }
}

namespace {

// The expiry task's rule for one device: gone when it is not exempt and silent for longer than
// the expiry age.
asio::awaitable<void> expire_one_if_silent(StatePtr s, const std::string& device_id) {
  bool removed = false;
  {
    auto table = co_await s->discovered_devices.write();
    auto exempt = co_await s->expiry_exempt.read();
    // Uses the same function as the expiry task, over the whole table, so both apply one rule for
    // exemption and age.
    const auto stale = expiry_candidates(*table, *exempt, MonoClock::now(), s->opt.expiry_age);
    if (std::find(stale.begin(), stale.end(), device_id) != stale.end()) removed = table->erase(device_id) > 0;
  }
  if (removed) {
    discovery_log()->info("Device {} expired after its session ended", device_id);
    s->event_tx.send(DiscoveryEvent::lost(device_id));
  }
}

}  // namespace

// Checks twice because a device heard shortly before its session ended passes the first check.
// With the defaults, one last heard 3 s before is kept at first; after another 15 + 5 = 20 s it
// has been silent for 23 s and goes, unless a sighting or a new exemption came in between.
asio::awaitable<void> DiscoveryService::expire_when_silent(std::string device_id) {
  StatePtr s = s_;
  co_await expire_one_if_silent(s, device_id);
  CancellationToken token;
  {
    std::lock_guard lk(s->start_mutex);
    // Copied under the mutex, since a start may be replacing the token at this moment.
    token = s->cancel_token;
  }
  if (co_await select_cancel_or_sleep(token, s->opt.expiry_age + s->opt.expiry_period) != WaitEnd::Completed) {
    co_return;
  }
  co_await expire_one_if_silent(s, device_id);
}

// Removes the entry whatever its age or exemption. The event is sent only when something was
// erased, so a repeated call reports nothing.
asio::awaitable<void> DiscoveryService::remove_discovered_device(std::string device_id) {
  StatePtr s = s_;
  bool removed = false;
  {
    auto table = co_await s->discovered_devices.write();
    removed = table->erase(device_id) > 0;
  }
  if (removed) s->event_tx.send(DiscoveryEvent::lost(std::move(device_id)));
}

asio::awaitable<std::vector<DeviceInfo>> DiscoveryService::snapshot_discovered_devices() {
  StatePtr s = s_;
  // Copies the records under the read lock, so the result stays usable while the table changes.
  co_return snapshot_of(*co_await s->discovered_devices.read());
}

asio::awaitable<std::vector<std::string>> DiscoveryService::known_peer_ips() {
  StatePtr s = s_;
  co_return (co_await s->known_peer_ips.read())->entries();
}

BroadcastReceiver<DiscoveryEvent> DiscoveryService::subscribe_discovery_events() const {
  return s_->event_tx.subscribe();
}

std::vector<UdpTarget> DiscoveryService::interface_broadcast_targets() const { return s_->broadcast_targets(); }

std::vector<std::pair<std::string, std::string>> DiscoveryService::usable_local_ips() const {
  // Qualified because the plain name would find this member function itself.
  return core::usable_local_ips(s_->interfaces());
}

std::vector<std::pair<Ipv4Addr, Ipv4Addr>> DiscoveryService::local_interfaces() const {
  return core::local_interfaces(s_->interfaces());
}

bool DiscoveryService::local_ip_in_subnet_of(Ipv4Addr ip) const { return in_subnet_of(ip, local_interfaces()); }

}  // namespace vantorile::core
