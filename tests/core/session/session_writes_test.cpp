/*
 * Checks how control frames leave through a session's shared write half, and what is reported when
 * they cannot. The fixture puts a session into the manager's map with one end of an in-process
 * link as its write half; the tests write through the manager or straight to that half, and read
 * the server end to see what really arrived. The outcomes covered are a write at once, no session,
 * a lock held too long, a closed half and a frame cut off midway. The last test sets several
 * writers against one reader to show that frames stay whole.
 */
#include "core/session/session_writes.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/notify.hpp"
#include "core/async/spawn.hpp"
#include "core/db/database.hpp"
#include "core/net/frame.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/control_frames.hpp"
#include "tests/core/async/async_helpers.hpp"
#include "tests/core/session/session_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

using namespace std::chrono_literals;

using test::Link;
using test::make_link;

// A failed encoding is recorded by EXPECT and gives an empty frame, as ASSERT cannot be used in a
// function that returns a value.
Bytes pause_frame(std::vector<std::string> ids) {
  auto b = encode_pause(ids, PauseReason::NetworkUnstable);
  EXPECT_TRUE(b);
  return b ? *b : Bytes{};
}

struct SessionWrites : ::testing::Test {
  // First, so that it outlives the sessions kept in the manager.
  asio::io_context io;
  test::TestDevice device = test::make_test_device("local");
  std::shared_ptr<SessionManager> manager = test::make_manager(device, nullptr);
  test::LogCapture logs;

  // The half is passed by value, yet the copy in the session and the test's link.write share one
  // mutex and one connection: locking or closing link.write acts on the session's writes too. The
  // map's write guard is a temporary and ends with the statement.
  asio::awaitable<void> add_session(const std::string& id, TlsWriteHalf half) {
    auto handle = make_session_handle(
        Session(id, test::info_of(device.identity, "127.0.0.1"), std::move(half), CancellationToken(), 1));
    (*co_await manager->session_map().write())[id] = handle;
  }
};

TEST_F(SessionWrites, FreeWriteHalfIsWrittenAtOnce) {
  Link link = make_link(io);
  test::run_on(io, [&]() -> asio::awaitable<void> {
    co_await add_session("sess_a", link.write);
    const Bytes body = pause_frame({std::string("t1"), std::string("t2")});
    const auto start = std::chrono::steady_clock::now();
    // The result is an optional: empty when the id is not in the map, otherwise the outcome of the
    // write. That is why the tests check out before looking into it.
    auto out = co_await write_control_frame_for(*manager, ControlFrameCaller::LocalPause, "sess_a", body, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kControlFrameWriteBound);
    EXPECT_TRUE(out && out->written());
    auto frame = co_await read_frame(*link.server);
    EXPECT_TRUE(frame && *frame == body);
  });
  EXPECT_EQ(logs.count("vantorile_service::api"), 0u);
}

TEST_F(SessionWrites, MissingSessionWritesNothingAndOnlyTheResumePathsSaySo) {
  struct Case {
    ControlFrameCaller caller;
    std::string warning;
  };
  // An empty warning means that the caller must log nothing under the api target.
  const Case cases[] = {
      {ControlFrameCaller::LocalPause, ""},
      {ControlFrameCaller::NetworkUnstablePause, ""},
      {ControlFrameCaller::LocalResume,
       "[warning] [vantorile_service::api] mark_resumed_local: session not in registry — RESUME envelope skipped, "
       "lifecycle layer must redial session_id=sess_gone paused_count=3"},
      {ControlFrameCaller::NetworkUnstableResume,
       "[warning] [vantorile_service::api] mark_resumed_network_unstable: session not in registry — RESUME envelope "
       "skipped, lifecycle layer must redial session_id=sess_gone paused_count=3"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the comparison with lines() below sees this call's
    // output alone.
    test::LogCapture local;
    auto out = test::run_on(io, [&]() -> asio::awaitable<std::optional<ControlFrameOutcome>> {
      Bytes frame = pause_frame({std::string("t")});
      // The count is an argument of its own: the frame holds one id, but the warning is expected
      // to say paused_count=3.
      co_return co_await write_control_frame_for(*manager, c.caller, "sess_gone", std::move(frame), 3);
    });
    EXPECT_FALSE(out);
    if (c.warning.empty()) {
      EXPECT_EQ(local.count("vantorile_service::api"), 0u);
    } else {
      EXPECT_EQ(local.lines(), std::vector<std::string>{c.warning});
    }
  }
}

TEST_F(SessionWrites, HeldWriteHalfTimesOutWithoutTouchingTheConnection) {
  Link link = make_link(io);
  test::run_on(io, [&]() -> asio::awaitable<void> {
    co_await add_session("sess_a", link.write);
    // Holding the mutex keeps the writer waiting for its turn, so the bound runs out before a byte
    // is sent. This is the harmless kind of timeout: the connection stays usable.
    auto held = co_await link.write.mutex().lock();
    const auto start = std::chrono::steady_clock::now();
    Bytes lost = pause_frame({std::string("t_lost")});
    auto out = co_await write_control_frame_for(*manager, ControlFrameCaller::NetworkUnstablePause, "sess_a",
                                                std::move(lost), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kControlFrameWriteBound);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(out && out->kind == ControlFrameOutcome::TimedOut);
    // Must come before the next send, which would otherwise wait for the same mutex and time out
    // as well.
    held.unlock();

    // The connection is still at a frame boundary: the next frame is read whole.
    const Bytes next = pause_frame({std::string("t_next")});
    EXPECT_TRUE((co_await send_control_frame_task(link.write, next, kControlFrameWriteBound)).written());
    auto frame = co_await read_frame(*link.server);
    // Had any part of the t_lost frame gone out, this read would have met it first.
    EXPECT_TRUE(frame && *frame == next);
  });
  EXPECT_EQ(logs.count("[warning] [vantorile_service::api] PAUSE(NetworkUnstable) envelope flush failed/timed out — "
                       "peer will detect via heartbeat session_id=sess_a"),
            1u);
}

TEST_F(SessionWrites, FailedWriteGetsTheSameWarning) {
  Link link = make_link(io);
  test::run_on(io, [&]() -> asio::awaitable<void> {
    co_await add_session("sess_a", link.write);
    link.write.close();
    // Gives work started by close() some turns on the io_context before the write is tried.
    for (int i = 0; i < 10; ++i) co_await test::yield();
    const std::vector<std::string> ids{std::string("t")};
    Bytes resume = *encode_resume(ids);
    auto out =
        co_await write_control_frame_for(*manager, ControlFrameCaller::LocalResume, "sess_a", std::move(resume), 1);
    EXPECT_TRUE(out && out->kind == ControlFrameOutcome::Failed);
    if (out && out->error) {
      EXPECT_EQ(out->error->kind(), CoreErrorKind::Io);
    }
  });
  // The wording depends on the caller: RESUME points to inbound chunk traffic, PAUSE in the test
  // above to the heartbeat.
  EXPECT_EQ(
      logs.count("[warning] [vantorile_service::api] RESUME envelope flush failed/timed out — peer will detect via "
                 "inbound chunk traffic session_id=sess_a"),
      1u);
}

TEST_F(SessionWrites, WriteCutOffByTheBoundClosesTheConnectionInsteadOfLeavingHalfAFrame) {
  // The peer reads nothing, so a frame much larger than the socket buffers cannot be finished
  // within the bound once it has started.
  Link link = make_link(io);
  test::run_on(io, [&]() -> asio::awaitable<void> {
    // 48u << 20 is 50,331,648 bytes, or 48 MiB. The write gets the mutex at once and stalls with
    // part of the frame already out, unlike the held mutex above, where nothing was sent.
    Bytes huge(48u << 20, 0x5A);
    huge[0] = 0xF1;
    auto out = co_await send_control_frame_task(link.write, huge, kControlFrameWriteBound);
    EXPECT_EQ(out.kind, ControlFrameOutcome::TimedOut);

    // Nothing can follow the cut-off frame on this connection: later writes fail, and the reader
    // sees the stream end inside the frame rather than a stray frame boundary.
    for (int i = 0; i < 50; ++i) co_await test::yield();
    Bytes small = pause_frame({std::string("t")});
    auto after = co_await send_control_frame_task(link.write, std::move(small), kControlFrameWriteBound);
    EXPECT_FALSE(after.written());
    auto frame = co_await read_frame(*link.server);
    EXPECT_FALSE(frame);
  });
}

TEST_F(SessionWrites, ConcurrentWritersNeverInterleaveFrames) {
  // Envelopes, system actions, MANIFEST_APPLIED and PAUSE frames from several tasks on several
  // threads at once; the other side decodes every frame whole.
  Link link = make_link(io);
  constexpr int kTasks = 4;
  constexpr int kPerTask = 12;
  // A TLS record carries at most 16,384 bytes, so a frame with this blob needs at least ten. That
  // leaves many points at which another writer could cut in if the write half were not held for
  // the whole frame.
  const std::string blob(150000, 'b');
  std::atomic<int> written{0};
  // The writers run on past the last frame the reader takes; the test waits for them to end,
  // since their state lives in the reading coroutine's frame. What they touch after their last
  // step comes as parameters, kept in their own frames.
  std::atomic<int> finished{0};
  core::Notify writer_ended;
  auto decoded = test::run_on(
      io,
      [&]() -> asio::awaitable<int> {
        co_await add_session("sess_a", link.write);
        // The lambda captures by reference, so its closure and the locals it uses must outlive
        // every writer. The counter and the notifier are parameters because they are touched last,
        // when the reader may be about to return.
        auto writer = [&](int task, std::atomic<int>& ended, core::Notify& end) -> asio::awaitable<void> {
          for (int i = 0; i < kPerTask; ++i) {
            const std::string tag = std::to_string(task) + ":" + std::to_string(i);
            bool ok = false;
            // At any given i the four tasks pick four different kinds, for example 0, 1, 2, 3 at i
            // = 0. Over 12 steps each task sends each kind three times.
            switch ((task + i) % 4) {
              case 0: {
                nlohmann::json extra = nlohmann::json::object();
                extra["blob"] = blob;
                ok = static_cast<bool>(co_await manager->send_raw_system_action("sess_a", "file_cancel", tag, extra));
                break;
              }
              case 1:
                ok = static_cast<bool>(co_await manager->send_manifest_applied_frame("sess_a", tag));
                break;
              case 2: {
                Bytes frame = pause_frame({tag, blob});
                // The bound also covers the wait for the mutex, so it is set to 10s here to let
                // the other writers' large frames go first.
                auto out = co_await send_control_frame_task(link.write, std::move(frame), 10s);
                ok = out.written();
                break;
              }
              default: {
                auto handle = co_await manager->get_session("sess_a");
                auto s = co_await handle->lock();
                nlohmann::json payload = nlohmann::json::object();
                payload["text"] = blob;
                payload["tag"] = tag;
                auto env = make_envelope("sess_a", MessageType::Text, std::move(payload));
                ok = static_cast<bool>(co_await manager->send_envelope(*s, env));
                break;
              }
            }
            if (ok) ++written;
          }
          // Counted before the notify: the reader checks the count again after waking, and in the
          // other order could still find the old value.
          ++ended;
          end.notify_one();
        };
        auto ex = co_await asio::this_coro::executor;
        // A strand for each writer keeps its own steps in sequence while different writers may run
        // on different threads.
        for (int t = 0; t < kTasks; ++t)
          core::spawn_logged(asio::make_strand(ex), writer(t, finished, writer_ended), "writer");

        int good = 0;
        for (int n = 0; n < kTasks * kPerTask; ++n) {
          auto frame = co_await read_frame(*link.server);
          if (!frame) break;
          const auto kind = classify_session_frame(*frame);
          bool ok = false;
          switch (kind.kind) {
            // System actions arrive as envelopes too, so this case covers two of the four kinds
            // sent.
            case SessionFrameKind::Envelope: {
              auto env = decode_message_envelope(
                  std::string_view(reinterpret_cast<const char*>(kind.rest.data()), kind.rest.size()));
              ok = env.has_value() && env->session_id == "sess_a";
              break;
            }
            case SessionFrameKind::ManifestApplied:
              ok = decode_manifest_applied(kind.rest).has_value();
              break;
            case SessionFrameKind::Pause: {
              auto p = decode_pause(kind.rest);
              // Comparing the whole blob shows that no foreign bytes landed inside the frame,
              // which a check of the size alone would miss.
              ok = p.has_value() && p->task_ids.size() == 2 && p->task_ids[1] == blob;
              break;
            }
            default:
              break;
          }
          if (ok) ++good;
        }
        while (finished.load() < kTasks) co_await writer_ended.notified();
        co_return good;
      },
      3);
  // Both must be 4 * 12 = 48: the first says that each write reported success, the second that
  // each frame was decoded whole at the other end.
  EXPECT_EQ(written.load(), kTasks * kPerTask);
  EXPECT_EQ(decoded, kTasks * kPerTask);
}

}  // namespace
}  // namespace vantorile::core
