// One file sent by one service through its pool of slots and received by another over loopback:
// the receiver's event bridge hands every accepted slot to its receiver pool, and the file ends under
// its own name, intact, with nothing partial left and its message completed.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/base/time_text.hpp"
#include "core/session/pool_slot.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/settings.hpp"
#include "service/control/offer_answer.hpp"
#include "service/engine/parallel_transfer.hpp"
#include "service/incoming/file_receive.hpp"
#include "tests/service/engine/engine_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  out.resize(len);
  return out;
}

// The receiver's own id of its session with the sender.
std::string own_session_id(service::AppService& receiver, const service::AppService& sender) {
  auto id = receiver.store()->latest_session_id_for_peer(sender.device_identity().device_id);
  return id && *id ? **id : std::string{};
}

struct FlowCase {
  const char* name;
  std::optional<std::string> threshold_mb;  // none: the default threshold
  std::uint64_t size;
  std::size_t min_receiver_slots;
};

TEST(PoolFlow, FileSentThroughThePoolArrivesUnderItsNameIntact) {
  const FlowCase cases[] = {
      {"below the default threshold: one slot", std::nullopt, 3 * 1024 * 1024 + 123, 1},
      {"over a lowered threshold: eight slots", "1", 9 * 1024 * 1024 + 5, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoServices two;
    ASSERT_TRUE(two.start().has_value());
    auto& a = *two.a.service;
    auto& b = *two.b.service;
    for (auto* s : {&a, &b}) {
      ASSERT_TRUE(s->set_setting(service::settings_key::kChunkSizeMb, "1").has_value());
      if (c.threshold_mb) {
        ASSERT_TRUE(s->set_setting(service::settings_key::kBigFileThresholdMb, *c.threshold_mb).has_value());
      }
    }

    const core::DeviceInfo peer = loopback_peer(b, "beta");
    auto sid = two.threads.run(a.connect_to_device(peer));
    ASSERT_TRUE(sid.has_value()) << sid.error().display();

    // The receiver holds the accepted offer, as the offer handling leaves it.
    const std::string task = "task_flow";
    nlohmann::json offer = {{"task_id", task}, {"file_name", "movie.mkv"}, {"file_size", c.size}};
    core::MessageRecord m{"msg_" + task, *sid, "file", offer.dump(), "received", core::now_rfc3339(), "incoming"};
    ASSERT_TRUE(b.store()->insert_message(test::new_message(m)).has_value());
    // As respond_to_file leaves an accepted file: data is taken from this session only.
    two.threads.run(service::record_accepted_offer(b, *sid, a.device_identity().device_id, task, std::nullopt));

    ScratchFolder src;
    const auto data = random_bytes(c.size, 11);
    write_file(src.path() / "movie.mkv", data);

    auto manager = a.session_manager();
    auto pool = two.threads.run(core::ensure_pool(manager, *sid, peer, a.load_transfer_tuning()));
    ASSERT_NE(pool, nullptr);
    eng::SendFileParams p;
    p.manager = manager;
    p.pool = pool;
    p.peer = peer;
    p.task_id = task;
    p.path = src.path() / "movie.mkv";
    p.file_size = c.size;
    p.chunk_size = a.chunk_size_setting();
    p.dial = eng::pool_slot_dialer(manager);
    auto sent = two.threads.run(eng::send_file_via_pool(std::move(p)));
    ASSERT_TRUE(sent.has_value()) << sent.error().display();

    const fs::path dir = b.get_receive_dir();
    auto status = [&] {
      auto page = b.store()->list_messages(*sid, 50, 0);
      if (!page) return std::string{};
      for (const auto& msg : *page) {
        if (msg.id == "msg_" + task) return msg.status;
      }
      return std::string{};
    };
    ASSERT_TRUE(wait_until([&] { return status() == "completed"; }, std::chrono::seconds(20))) << status();
    ASSERT_TRUE(fs::exists(dir / "movie.mkv")) << [&] {
      std::string names;
      for (const auto& e : fs::directory_iterator(dir)) names += e.path().filename().string() + " ";
      return names;
    }();
    EXPECT_EQ(sha256(read_file(dir / "movie.mkv")), sha256(data));
    EXPECT_FALSE(fs::exists(dir / "movie.mkv.downloading"));
    EXPECT_FALSE(fs::exists(dir / "movie.mkv.downloading.manifest"));

    // Filed under the receiver's own id of the session, not the one the slots name.
    EXPECT_EQ(service::find_recv_pool(b, *sid), nullptr);
    auto recv_pool = service::find_recv_pool(b, own_session_id(b, a));
    ASSERT_NE(recv_pool, nullptr);
    const auto slots = two.threads.run([](std::shared_ptr<core::WorkerPool> p) -> asio::awaitable<std::size_t> {
      co_return (co_await p->slots->read())->size();
    }(recv_pool));
    EXPECT_GE(slots, c.min_receiver_slots);
    service::drop_recv_pools(b);
  }
}

// True when the peer closes the stream within `limit`; bytes or silence count as open.
asio::awaitable<bool> closed_within(core::TlsStream& s, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::array<char, 64> buf{};
  asio::steady_timer timer(s.get_executor(), limit);
  auto r = co_await (s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return false;
  const auto [ec, n] = std::get<0>(r);
  co_return ec&& n == 0;
}

// Redialed slots: the replacement of a known slot whose connection the sender dropped is served
// once the loop of that connection ended; one for a slot whose connection still serves (a redial
// left over from an earlier pool of the session), for an unknown slot or for a session without a
// receiver pool has its connection closed, and the slot it named keeps serving.
TEST(PoolFlow, RedialedSlotReplacesAKnownSlotAndIsClosedOtherwise) {
  TwoServices two;
  ASSERT_TRUE(two.start([](service::AppServiceConfig& c) {
                   c.timings.engine.replaced_loop_end = std::chrono::milliseconds(2000);
                 })
                  .has_value());
  auto& a = *two.a.service;
  auto& b = *two.b.service;
  ASSERT_TRUE(a.set_setting(service::settings_key::kChunkSizeMb, "1").has_value());

  const core::DeviceInfo peer = loopback_peer(b, "beta");
  auto sid = two.threads.run(a.connect_to_device(peer));
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  const std::string task = "task_redial";
  nlohmann::json offer = {{"task_id", task}, {"file_name", "a.bin"}, {"file_size", 4096}};
  core::MessageRecord m{"msg_" + task, *sid, "file", offer.dump(), "received", core::now_rfc3339(), "incoming"};
  ASSERT_TRUE(b.store()->insert_message(test::new_message(m)).has_value());
  two.threads.run(service::record_accepted_offer(b, *sid, a.device_identity().device_id, task, std::nullopt));
  ScratchFolder src;
  write_file(src.path() / "a.bin", random_bytes(4096, 3));

  auto manager = a.session_manager();
  auto pool = two.threads.run(core::ensure_pool(manager, *sid, peer, a.load_transfer_tuning()));
  ASSERT_NE(pool, nullptr);
  eng::SendFileParams p;
  p.manager = manager;
  p.pool = pool;
  p.peer = peer;
  p.task_id = task;
  p.path = src.path() / "a.bin";
  p.file_size = 4096;
  p.chunk_size = a.chunk_size_setting();
  p.dial = eng::pool_slot_dialer(manager);
  ASSERT_TRUE(two.threads.run(eng::send_file_via_pool(std::move(p))).has_value());
  auto recv_pool = service::find_recv_pool(b, own_session_id(b, a));
  ASSERT_NE(recv_pool, nullptr);

  struct Case {
    const char* name;
    std::uint8_t slot;
    bool drop_pool_first;
    std::string warning;  // empty: served, no warning
    std::uint64_t receiver_generation_above_sender = 0;
    bool sender_dropped_slot = false;  // the sender closed the slot's connection before the redial
    // How many restarts of the sender this side has seen since its pool was made.
    std::uint64_t restarts_since_pool = 0;
  };
  const std::uint64_t sender_generation = pool->generation;
  const Case cases[] = {
      {"a known slot of the same generation whose connection dropped", 0, false, "", 0, true},
      // The receiver's pool counts the sender's restarts, the sender's number this side's: after
      // a restart of the sender the two differ, and its redials are still its current run's.
      {"a sender generation below the receiver's pool, made under the sender's current run", 0, false, "", 1, true},
      {"a pool made under an earlier run of the sender", 0, false,
       "reattach_pool_slot_stream: STALE generation from sender (pool.generation=" + std::to_string(sender_generation) +
           " < peer generation=" + std::to_string(sender_generation + 1) +
           ", sender_generation=" + std::to_string(sender_generation) + ")",
       0, true, 1},
      {"a known slot of the same generation still serving its connection", 1, false,
       "reattach_pool_slot_stream: slot 1 of session " + *sid + " still serves its connection — closing stale stream"},
      {"an unknown slot", 200, false, "reattach_pool_slot_stream: slot 200 not found in session " + *sid},
      {"no receiver pool", 0, true,
       "reattach_pool_slot_stream: no pool for session " + *sid + " slot 0 — actively closing stale stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    if (c.drop_pool_first) service::drop_recv_pools(b);
    recv_pool->generation = sender_generation + c.receiver_generation_above_sender;
    two.threads.run([](service::AppService& s, std::string device, std::uint64_t g) -> asio::awaitable<void> {
      (*co_await s.peer_conn_states()->write())[device].generation = g;
    }(b, a.device_identity().device_id, recv_pool->generation + c.restarts_since_pool));
    if (c.sender_dropped_slot) {
      two.threads.run([](std::shared_ptr<core::WorkerPool> p, std::uint8_t index) -> asio::awaitable<void> {
        auto list = co_await p->slots->read();
        for (const auto& sl : *list) {
          auto g = co_await sl->lock();
          if (g->slot_index == index) {
            g->state = core::SlotState::Reconnecting;
            g->writer.reset();
          }
        }
      }(pool, c.slot));
    }
    auto stream = two.threads.run(core::redial_pool_slot(manager, *sid, peer, c.slot, c.slot));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    core::TlsStream& s = **stream;
    const bool closed = two.threads.run([](core::TlsStream& s, bool expect_close) -> asio::awaitable<bool> {
      co_return co_await closed_within(s,
                                       expect_close ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(400));
    }(s, !c.warning.empty()));
    EXPECT_EQ(closed, !c.warning.empty());
    if (c.warning.empty()) {
      EXPECT_FALSE(logs.contains("reattach_pool_slot_stream:"));
      // The loop of the dropped connection ended before the new one took the slot, which its
      // end leaves live (a loaded machine may take a moment to attach the new connection).
      std::string slot_state;
      const bool live = wait_until([&] {
        slot_state = two.threads.run([](std::shared_ptr<core::WorkerPool> p) -> asio::awaitable<std::string> {
          for (const auto& sl : *co_await p->slots->read()) {
            auto g = co_await sl->lock();
            if (g->slot_index == 0) co_return std::string(core::slot_state_name(g->state));
          }
          co_return std::string{};
        }(recv_pool));
        return !slot_state.empty() && slot_state != core::slot_state_name(core::SlotState::Dead);
      });
      EXPECT_TRUE(live) << slot_state;
    } else {
      EXPECT_TRUE(logs.wait_for(c.warning)) << c.warning;
      if (!c.drop_pool_first) {
        // The slot the redial named is left to the loop that serves it.
        EXPECT_FALSE(logs.contains("exiting slot=" + std::to_string(c.slot)));
        EXPECT_FALSE(logs.contains("on slot=" + std::to_string(c.slot) + ", exiting"));
        EXPECT_FALSE(logs.contains("reattach pool_recv_slot_loop"));
      }
    }
  }
}

}  // namespace
}  // namespace vantorile::test
