/*
 * Keeps the table of live sessions and the state that connections share, writes frames to a
 * session by id, and publishes session events. A send looks up the handle, copies the write half
 * under the session's mutex, lets both go and then writes, so a slow network holds up neither the
 * table nor the session. Events go to a broadcast channel; with an intake set, lossless ones also
 * go to its queue, where take_intake_share claims a place for a message and intake_taken gives it
 * back. The consumer must therefore report what it takes, or the session's later messages wait.
 */
#include "core/session/session_manager.hpp"

#include <nlohmann/json.hpp>

#include "core/async/sleep.hpp"
#include "core/db/database.hpp"
#include "core/net/frame.hpp"
#include "core/wire/control_frames.hpp"
#include "core/wire/payloads.hpp"

namespace vantorile::core {

SessionHandle make_session_handle(Session session) { return std::make_shared<Mutexed<Session>>(std::move(session)); }

LocalAddressSource local_addresses_from(InterfaceEnumerator enumerator) {
  // Both closures share this one enumerator and run it anew at each call, so a changed adapter can
  // show up in the next list.
  auto shared = std::make_shared<InterfaceEnumerator>(std::move(enumerator));
  LocalAddressSource out;
  out.usable_local_ips = [shared] { return usable_local_ips(enumerate_interfaces(*shared)); };
  out.local_interfaces = [shared] { return local_interfaces(enumerate_interfaces(*shared)); };
  return out;
}

// blocking_pool_ is declared before options_ in the class, so it reads options.blocking_pool
// before options is moved from; keep that order. When the pool is made here,
// options().blocking_pool stays null, so use blocking_pool().
SessionManager::SessionManager(DeviceIdentity identity, DeviceInfo local, std::shared_ptr<Database> store,
                               SessionManagerOptions options)
    : device_identity_(std::move(identity)),
      local_device_(std::make_shared<LocalDevice>(std::move(local))),
      event_sender_(kSessionEventCapacity),
      next_stream_id_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      next_incarnation_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      store_(std::move(store)),
      blocking_pool_(options.blocking_pool ? options.blocking_pool : std::make_shared<BlockingPool>(1)),
      stranger_gate_(std::make_shared<StrangerGate>()),
      options_(std::move(options)) {}

asio::awaitable<SessionHandle> SessionManager::get_session(std::string_view session_id) {
  auto map = co_await session_map_.read();
  auto it = map->find(std::string(session_id));
  if (it == map->end()) co_return nullptr;
  // The copied handle keeps the session alive even if its map entry is erased meanwhile, so
  // holding one does not prove that the session is still registered.
  co_return it->second;
}

asio::awaitable<std::optional<std::string>> SessionManager::find_session_for_peer(std::string_view device_id,
                                                                                  std::string_view ip) {
  auto map = co_await session_map_.read();
  // The first match in hash order wins, so with one session matching by id and another by ip
  // either may be returned. The map's read lock is held while a session's mutex is awaited, which
  // follows the lock order.
  for (const auto& [id, handle] : *map) {
    bool matches = false;
    {
      auto s = co_await handle->lock();
      matches = s->peer.id == device_id || s->peer.ip == ip;
    }
    if (matches) co_return id;
  }
  co_return std::nullopt;
}

asio::awaitable<std::uint64_t> SessionManager::park_stream(OwnedTlsStream stream) {
  const std::uint64_t id = take_stream_id();
  auto parked = co_await parked_streams_.lock();
  (*parked)[id] = std::move(stream);
  co_return id;
}

asio::awaitable<OwnedTlsStream> SessionManager::take_pool_stream(std::uint64_t stream_id) {
  auto parked = co_await parked_streams_.lock();
  // Extracting under the lock makes the hand-over single: for stream 1 the first call gets the
  // connection and the second finds no node and returns null.
  auto node = parked->extract(stream_id);
  if (node.empty()) co_return nullptr;
  co_return std::move(node.mapped());
}

asio::awaitable<VoidResult> SessionManager::write_envelope(TlsWriteHalf write_half, const MessageEnvelope& envelope) {
  // The text stays in this coroutine's frame until the write ends, which the span passed below
  // relies on.
  auto text = serialize_message_envelope(envelope);
  if (!text) co_return fail(std::move(text.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  co_return co_await write_session_frame_locked(write_half, std::span<const std::uint8_t>(bytes, text->size()));
}

asio::awaitable<VoidResult> SessionManager::send_envelope(const Session& session, const MessageEnvelope& envelope) {
  // Only this copy of the handle is read; the caller's guard may go once the write waits.
  TlsWriteHalf half = session.write_half;
  co_return co_await write_envelope(std::move(half), envelope);
}

namespace {
// Lock the session just long enough to copy its write half.
asio::awaitable<TlsWriteHalf> copy_write_half(const SessionHandle& handle) {
  auto s = co_await handle->lock();
  co_return s->write_half;
}
}  // namespace

asio::awaitable<VoidResult> SessionManager::send_system_action(std::string session_id, SystemAction action,
                                                               std::string task_id) {
  co_return co_await send_system_action(std::move(session_id), action, std::move(task_id), SystemExtra{});
}

asio::awaitable<VoidResult> SessionManager::send_system_action(std::string session_id, SystemAction action,
                                                               std::string task_id, SystemExtra extra) {
  auto handle = co_await get_session(session_id);
  if (!handle) co_return fail(CoreError::session_not_ready());
  // The time is read here, before any waiting.
  MessageEnvelope envelope = make_system_envelope(std::string(session_id), action, task_id, extra);
  TlsWriteHalf half = co_await copy_write_half(handle);
  // Dropped before the write so that a slow peer does not keep a replaced session's object alive;
  // the copied half is enough for the frame.
  handle.reset();
  co_return co_await write_envelope(std::move(half), envelope);
}

asio::awaitable<VoidResult> SessionManager::send_raw_system_action(std::string session_id, std::string action,
                                                                   std::string task_id,
                                                                   std::optional<nlohmann::json> extra) {
  auto handle = co_await get_session(session_id);
  if (!handle) co_return fail(CoreError::session_not_ready());
  MessageEnvelope envelope = make_system_envelope(std::string(session_id), action, task_id, extra);
  TlsWriteHalf half = co_await copy_write_half(handle);
  handle.reset();
  co_return co_await write_envelope(std::move(half), envelope);
}

asio::awaitable<VoidResult> SessionManager::send_manifest_applied_frame(std::string session_id, std::string task_id) {
  auto handle = co_await get_session(session_id);
  if (!handle) co_return fail(CoreError::session_not_ready());
  auto body = encode_manifest_applied(task_id);
  if (!body) co_return fail(std::move(body.error()));
  TlsWriteHalf half = co_await copy_write_half(handle);
  handle.reset();
  co_return co_await write_session_frame_locked(half, std::span<const std::uint8_t>(*body));
}

void SessionManager::emit_session_event(SessionEvent event) { event_sender_.send(std::move(event)); }

asio::awaitable<void> SessionManager::deliver_session_event(SessionEvent event) {
  std::optional<QueueSender<SessionEvent>> intake;
  if (is_lossless_session_event(event)) {
    // A std::mutex must not be held across a co_await, so the sender is copied out here; a
    // delivery under way keeps its queue even if set_session_intake changes it.
    std::lock_guard lk(intake_mutex_);
    intake = intake_;
  }
  if (!intake || intake->is_closed()) {
    event_sender_.send(std::move(event));
    co_return;
  }
  // A place is claimed before either send, so a session over its share holds back its broadcast
  // too.
  if (const auto* m = std::get_if<session_event::MessageReceived>(&event)) {
    co_await take_intake_share(m->session_id, *intake);
  }
  // The broadcast gets a marked copy and the queue the original, so the two can be told apart.
  // Broadcasting first means listeners do not wait for room in the queue.
  SessionEvent published = event;
  mark_via_intake(published);
  event_sender_.send(std::move(published));
  (void)co_await intake->send(std::move(event));
}

asio::awaitable<void> SessionManager::take_intake_share(const std::string& session_id,
                                                        const QueueSender<SessionEvent>& intake) {
  for (;;) {
    {
      std::lock_guard lk(intake_mutex_);
      // A session not seen before starts at 0. The 32nd message still gets a place (31 becomes
      // 32); the next one waits until intake_taken lowers the count.
      auto& held = intake_shares_[session_id];
      if (held < kIntakeSharePerSession) {
        ++held;
        co_return;
      }
    }
    // With the consumer gone nobody would call intake_taken, and the loop would not end.
    if (intake.is_closed()) co_return;
    // Only a flooding session waits here, and only for its own messages to be handled.
    co_await sleep_for(std::chrono::milliseconds(2));
  }
}

void SessionManager::intake_taken(const SessionEvent& event) {
  const auto* m = std::get_if<session_event::MessageReceived>(&event);
  if (!m) return;
  std::lock_guard lk(intake_mutex_);
  auto it = intake_shares_.find(m->session_id);
  if (it == intake_shares_.end()) return;
  // Giving back the last place removes the entry instead of storing 0, so a session with nothing
  // queued takes no room in the map.
  if (it->second <= 1) {
    intake_shares_.erase(it);
  } else {
    --it->second;
  }
}

void SessionManager::set_session_intake(std::optional<QueueSender<SessionEvent>> intake) {
  std::lock_guard lk(intake_mutex_);
  intake_ = std::move(intake);
}

void SessionManager::update_announced_profile(const std::optional<std::string>& nickname,
                                              const std::optional<std::string>& avatar) {
  local_device_->update([&](DeviceInfo& info) {
    // Clearing the nickname leaves name as it was: after "Ann" and then none, name is still "Ann"
    // and nickname is empty.
    if (nickname && !nickname->empty()) {
      info.name = *nickname;
      info.nickname = *nickname;
    } else {
      info.nickname.reset();
    }
    if (avatar && !avatar->empty()) {
      info.avatar = *avatar;
    } else {
      info.avatar.reset();
    }
  });
}

asio::awaitable<void> SessionManager::set_preferred_bind(std::string peer_ip, BindAddress bind) {
  auto binds = co_await preferred_binds_.write();
  (*binds)[std::move(peer_ip)] = bind;
}

asio::awaitable<std::optional<BindAddress>> SessionManager::preferred_bind(std::string_view peer_ip) {
  auto binds = co_await preferred_binds_.read();
  auto it = binds->find(std::string(peer_ip));
  if (it == binds->end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<std::optional<Uuid>> SessionManager::last_known_remote(std::string_view device_id) {
  auto map = co_await last_known_remotes_.read();
  auto it = map->find(std::string(device_id));
  if (it == map->end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> SessionManager::set_last_known_remote(std::string device_id, Uuid instance_id) {
  auto map = co_await last_known_remotes_.write();
  (*map)[std::move(device_id)] = instance_id;
}

asio::awaitable<std::optional<std::uint64_t>> SessionManager::peer_generation(std::string_view device_id) {
  auto map = co_await peer_generations_.read();
  auto it = map->find(std::string(device_id));
  // Absent is kept apart from a stored 0; note_peer_instance reads both as 0.
  if (it == map->end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> SessionManager::set_peer_generation(std::string device_id, std::uint64_t generation) {
  auto map = co_await peer_generations_.write();
  (*map)[std::move(device_id)] = generation;
}

}  // namespace vantorile::core
