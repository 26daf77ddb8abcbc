/*
 * Exercises a SessionManager in one process: sessions are written straight into its session map
 * instead of being dialled, and then sends, lookups, parked streams, events and profile updates
 * are checked through its public calls. Where the bytes matter, a session gets the write half of a
 * TLS link and the test reads the frames back from the link's server end; where a session is
 * merely looked up, it gets a half that was never connected. The coroutine tests share the
 * fixture's io_context, which has to outlive the sessions and streams made on it.
 */
#include "core/session/session_manager.hpp"

#include <set>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/spawn.hpp"
#include "core/db/database.hpp"
#include "core/net/frame.hpp"
#include "core/wire/control_frames.hpp"
#include "tests/core/async/async_helpers.hpp"
#include "tests/core/session/session_fixture.hpp"

namespace vantorile::core {
namespace {

using test::Link;
using test::make_link;

// A write half of a connection that never connected, for sessions that are only looked at.
TlsWriteHalf idle_half(asio::io_context& io, asio::ssl::context& ctx) {
  // Keeps the write half and drops the read half at once. No handshake has taken place, so a
  // session built on this half must not be sent on.
  return split_tls_stream(TlsStream(io, ctx), TlsSide::Client).second;
}

// Platform, port and fingerprint stay at their defaults and the name is the same for each peer, so
// a lookup can tell two of these apart by id or IP alone.
DeviceInfo peer_info(std::string id, std::string ip) {
  DeviceInfo info;
  info.id = std::move(id);
  info.name = "peer";
  info.ip = std::move(ip);
  return info;
}

// Stores the session under its id without a connect, and replaces an entry that already has that
// id; whoever holds the replaced handle keeps it. The id is copied rather than moved because it is
// needed again as the map key. Each registration takes a fresh incarnation, so two sessions with
// one id still differ.
asio::awaitable<SessionHandle> register_session(SessionManager& m, std::string id, DeviceInfo peer, TlsWriteHalf half) {
  auto handle =
      make_session_handle(Session(id, std::move(peer), std::move(half), CancellationToken(), m.take_incarnation()));
  (*co_await m.session_map().write())[id] = handle;
  co_return handle;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Members are built from top to bottom and destroyed in reverse: the scratch folder exists before
// the store opens its database in it, and the manager goes before the store, the folder and the
// device identity.
struct SessionManagerTest : ::testing::Test {
  // First, so that it outlives the sessions kept in the manager.
  asio::io_context io;
  test::TestDevice device = test::make_test_device("local");
  test::ScratchFolder store_dir;
  std::shared_ptr<Database> store = test::open_store(store_dir);
  std::shared_ptr<SessionManager> manager = test::make_manager(device, store);
};

// The two next_ calls merely read their counters, which is why the first take_incarnation further
// down still returns 1; taking hands out the current value and then advances it.
TEST_F(SessionManagerTest, ConstructionStartsEmptyWithCountersAtOne) {
  EXPECT_EQ(manager->device_identity().device_id, device.identity.device_id);
  EXPECT_EQ(manager->device_identity().instance_id, device.identity.instance_id);
  EXPECT_EQ(manager->local_device()->get(), test::info_of(device.identity));
  EXPECT_EQ(manager->store(), store);
  EXPECT_EQ(manager->event_sender().capacity(), 4096u);
  EXPECT_EQ(manager->event_sender().receiver_count(), 0u);
  EXPECT_EQ(manager->next_stream_id(), 1u);
  EXPECT_EQ(manager->next_incarnation(), 1u);
  test::run_on(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await manager->session_map().read())->empty());
    EXPECT_TRUE((co_await manager->preferred_binds().read())->empty());
    EXPECT_TRUE((co_await manager->pools().read())->empty());
    EXPECT_TRUE((co_await manager->parked_streams().lock())->empty());
    EXPECT_TRUE((co_await manager->connects_in_progress().lock())->empty());
    EXPECT_TRUE((co_await manager->reverse_slot_waiters().lock())->empty());
    EXPECT_FALSE(co_await manager->last_known_remote("device_x"));
    EXPECT_FALSE(co_await manager->peer_generation("device_x"));
  });
  EXPECT_EQ(manager->take_incarnation(), 1u);
  EXPECT_EQ(manager->take_incarnation(), 2u);
}

// Checks the payload as raw text, since parsing it first would hide the key order. The extra
// argument is merged when it is a JSON object and ignored when it is an array, a string or absent.
TEST_F(SessionManagerTest, SystemActionsCarryTheirPayloadInKeyOrder) {
  struct Case {
    std::optional<nlohmann::json> extra;
    std::string payload;
  };
  // In the second case the extra's own action replaces the file_cancel argument, giving
  // "action":"x", while task_id is still added. The first case shows the sorted order: reason
  // lands between action and task_id.
  const std::vector<Case> cases = {
      {nlohmann::json{{"reason", "user_explicit_cancel"}},
       R"({"action":"file_cancel","reason":"user_explicit_cancel","task_id":"t1"})"},
      {nlohmann::json{{"action", "x"}}, R"({"action":"x","task_id":"t1"})"},
      {nlohmann::json::array({1, 2}), R"({"action":"file_cancel","task_id":"t1"})"},
      {nlohmann::json("text"), R"({"action":"file_cancel","task_id":"t1"})"},
      {std::nullopt, R"({"action":"file_cancel","task_id":"t1"})"},
  };
  Link link = make_link(io);
  test::run_on(io, [&]() -> asio::awaitable<void> {
    co_await register_session(*manager, "sess_a", peer_info("device_b", "127.0.0.1"), link.write);

    // Unknown sessions write nothing.
    auto missing = co_await manager->send_raw_system_action("sess_gone", "file_cancel", "t1");
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(missing.error().display(), "Session not ready");
    }
    auto missing_applied = co_await manager->send_manifest_applied_frame("sess_gone", "t1");
    EXPECT_FALSE(missing_applied);
    if (!missing_applied) {
      EXPECT_EQ(missing_applied.error().kind(), CoreErrorKind::SessionNotReady);
    }

    std::set<std::string> ids;
    for (const auto& c : cases) {
      auto sent = co_await manager->send_raw_system_action("sess_a", "file_cancel", "t1", c.extra);
      EXPECT_TRUE(sent) << sent.error().display();
      auto frame = co_await read_frame(*link.server);
      EXPECT_TRUE(frame);
      // A gtest ASSERT would expand to a plain return, which a coroutine does not allow, so
      // failures here are recorded with EXPECT and the coroutine is left by hand before the empty
      // result is used.
      if (!frame) co_return;
      const std::string text = text_of(*frame);
      EXPECT_NE(text.find("\"payload\":" + c.payload), std::string::npos) << text;
      auto env = decode_message_envelope(text);
      EXPECT_TRUE(env);
      if (!env) continue;
      EXPECT_EQ(env->type, MessageType::System);
      EXPECT_EQ(env->session_id, "sess_a");
      // Four characters for the msg_ prefix and 36 after it, so 40 in all.
      EXPECT_EQ(env->message_id.size(), 4u + 36u);
      EXPECT_EQ(env->message_id.rfind("msg_", 0), 0u);
      EXPECT_TRUE(env->created_at.ends_with("+00:00")) << env->created_at;
      ids.insert(env->message_id);
    }
    // Five sends must leave five different ids in the set; a repeated id, or an envelope that
    // failed to decode, makes it smaller.
    EXPECT_EQ(ids.size(), cases.size());

    auto applied = co_await manager->send_manifest_applied_frame("sess_a", "t9");
    EXPECT_TRUE(applied);
    auto frame = co_await read_frame(*link.server);
    EXPECT_TRUE(frame);
    if (frame) {
      // This frame is not an envelope: one tag byte comes first and the JSON text starts at the
      // second byte, hence begin() + 1.
      EXPECT_EQ(frame->front(), 0xF5);
      EXPECT_EQ(std::string(frame->begin() + 1, frame->end()), R"({"task_id":"t9"})");
    }
  });
}

// Parking returns a number counted up from 1, and taking removes the stream. A second take of 1
// and a take of 99, which was never handed out, both come back empty, and neither disturbs stream
// 2.
TEST_F(SessionManagerTest, ParkedStreamsAreTakenOnce) {
  auto ctx = tls_client_config(device.identity);
  ASSERT_TRUE(ctx);
  test::run_on(io, [&]() -> asio::awaitable<void> {
    const auto first = co_await manager->park_stream(std::make_unique<TlsStream>(io, **ctx));
    const auto second = co_await manager->park_stream(std::make_unique<TlsStream>(io, **ctx));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_TRUE(co_await manager->take_pool_stream(first));
    EXPECT_FALSE(co_await manager->take_pool_stream(first));
    EXPECT_FALSE(co_await manager->take_pool_stream(99));
    EXPECT_TRUE(co_await manager->take_pool_stream(second));
  });
}

TEST_F(SessionManagerTest, LookupsByIdAndByPeer) {
  auto ctx = tls_client_config(device.identity);
  ASSERT_TRUE(ctx);
  test::run_on(io, [&]() -> asio::awaitable<void> {
    auto handle =
        co_await register_session(*manager, "sess_real", peer_info("device_real", "10.0.0.7"), idle_half(io, **ctx));
    co_await register_session(*manager, "sess_other", peer_info("device_other", "10.0.0.8"), idle_half(io, **ctx));
    EXPECT_EQ(co_await manager->get_session("sess_real"), handle);
    EXPECT_FALSE(co_await manager->get_session("sess_rea"));
    // A device id made up from a typed address still finds the real session through its IP.
    EXPECT_EQ(co_await manager->find_session_for_peer("device_10.0.0.7", "10.0.0.7"), "sess_real");
    // With an empty IP the device id has to find the session by itself.
    EXPECT_EQ(co_await manager->find_session_for_peer("device_real", ""), "sess_real");
    EXPECT_FALSE(co_await manager->find_session_for_peer("device_nobody", "10.0.0.70"));

    // The nil UUID counts as a stored value: an empty optional would not compare equal to it
    // below.
    co_await manager->set_last_known_remote("device_real", Uuid::nil());
    co_await manager->set_peer_generation("device_real", 3);
    EXPECT_EQ(co_await manager->last_known_remote("device_real"), Uuid::nil());
    EXPECT_EQ(co_await manager->peer_generation("device_real"), 3u);
  });
}

TEST_F(SessionManagerTest, EventsReachSubscribersOnlyFromTheirSubscriptionOn) {
  manager->emit_session_event(session_event::Disconnected{"sess_early"});
  auto rx = manager->subscribe_session_events();
  manager->emit_session_event(session_event::Disconnected{"sess_late"});
  auto got = rx.try_receive();
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<session_event::Disconnected>(*got));
  EXPECT_EQ(std::get<session_event::Disconnected>(*got).session_id, "sess_late");
  EXPECT_FALSE(rx.try_receive());
}

// The rows run in order on one manager, so each starts from what the row before left behind. An
// empty string and an absent value both clear the nickname or avatar, but neither takes the
// announced name away.
TEST_F(SessionManagerTest, AnnouncedProfileUpdates) {
  struct Case {
    std::optional<std::string> nickname, avatar;
    std::string name;
    std::optional<std::string> want_nickname, want_avatar;
  };
  const std::string original = manager->local_device()->get().name;
  // After the first row sets Kim, the second and third clear the nickname while the name stays
  // Kim; the fourth then changes name and nickname to Lee.
  const Case cases[] = {
      {"Kim", "data:a", "Kim", "Kim", "data:a"},
      {"", std::nullopt, "Kim", std::nullopt, std::nullopt},
      {std::nullopt, "", "Kim", std::nullopt, std::nullopt},
      {"Lee", std::nullopt, "Lee", "Lee", std::nullopt},
  };
  // Without this, a device already called Kim would let the first row pass with no change made.
  EXPECT_NE(original, "Kim");
  for (const auto& c : cases) {
    manager->update_announced_profile(c.nickname, c.avatar);
    const auto info = manager->local_device()->get();
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.nickname, c.want_nickname);
    EXPECT_EQ(info.avatar, c.want_avatar);
  }
}

// Holds the old connection's write mutex so that a send gets stuck on it, swaps the session under
// the same id, then lets go. The stuck send must finish on the old link, and a later one must use
// the new link.
TEST_F(SessionManagerTest, SendWaitingThroughAReplacedSessionStaysOnItsOldConnection) {
  Link old_link = make_link(io);
  Link new_link = make_link(io);
  test::run_on(io, [&]() -> asio::awaitable<void> {
    auto old_handle = co_await register_session(*manager, "sess_x", peer_info("device_b", "127.0.0.1"), old_link.write);
    auto held = co_await old_link.write.mutex().lock();  // a writer that does not finish

    bool done = false;
    VoidResult sent;
    core::spawn_logged(
        io,
        [&]() -> asio::awaitable<void> {
          // The result is stored before done is set, so once the waiting loop sees done, sent is
          // final. That loop also keeps these locals alive until the task has ended.
          sent = co_await manager->send_raw_system_action("sess_x", "file_accept", "t_old");
          done = true;
        },
        "task");
    // Gives the send enough turns to reach the held mutex. The count is fixed because a blocked
    // task offers nothing to wait for.
    for (int i = 0; i < 20; ++i) co_await test::yield();
    EXPECT_FALSE(done);

    // The stalled write keeps neither the session nor the table: lookups and replacement go on.
    EXPECT_TRUE(old_handle->try_lock());
    EXPECT_EQ(co_await manager->find_session_for_peer("device_b", ""), "sess_x");
    // Replaces the table entry alone; old_handle and the stuck send still refer to the first
    // connection.
    auto replacement =
        co_await register_session(*manager, "sess_x", peer_info("device_b", "127.0.0.1"), new_link.write);
    {
      auto s = co_await old_handle->lock();
      s->cancel_token.cancel();
    }
    EXPECT_FALSE(done);

    // From here the stuck send can get the mutex. It must succeed even though its session was
    // replaced and its token cancelled.
    held.unlock();
    while (!done) co_await test::yield();
    EXPECT_TRUE(sent);
    auto on_old = co_await read_frame(*old_link.server);
    EXPECT_TRUE(on_old && text_of(*on_old).find("t_old") != std::string::npos);

    // The same id now resolves to the replacement, so this text has to arrive on the new link.
    EXPECT_TRUE(co_await manager->send_raw_system_action("sess_x", "file_accept", "t_new"));
    auto on_new = co_await read_frame(*new_link.server);
    EXPECT_TRUE(on_new && text_of(*on_new).find("t_new") != std::string::npos);
  });
}

}  // namespace
}  // namespace vantorile::core
