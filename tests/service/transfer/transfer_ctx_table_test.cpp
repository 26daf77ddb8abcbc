#include "service/transfer/transfer_ctx_table.hpp"

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace vantorile::service {
namespace {

std::shared_ptr<TransferCtx> outgoing(const std::string& task_id, const std::string& session_id = "sess_1") {
  return new_outgoing(task_id, "msg_" + task_id, session_id, "/data/" + task_id, task_id, std::nullopt, 1);
}

std::shared_ptr<TransferCtx> active_outgoing(const std::string& task_id) {
  auto ctx = outgoing(task_id);
  EXPECT_TRUE(compare_and_set_state(*ctx, TransferState::pending(), TransferState::active()).has_value());
  return ctx;
}

std::shared_ptr<TransferCtx> incoming_file(const std::string& task_id, std::optional<std::string> parent) {
  IncomingFileParams p;
  p.task_id = task_id;
  p.message_id = "msg_" + task_id;
  p.session_id = "sess_1";
  p.parent_task_id = std::move(parent);
  p.display_name = task_id;
  p.final_name = task_id;
  return new_incoming_file(std::move(p));
}

std::uint32_t count_reading_active(const TransferCtxTable& table) {
  std::uint32_t n = 0;
  for (const auto& ctx : table.snapshot()) {
    if (ctx->counts_for_admission() && load_state(*ctx).is_active()) ++n;
  }
  return n;
}

TEST(TransferCtxTable, ActiveCountCountsRunningTransfersOnce) {
  TransferCtxTable table;
  table.insert(active_outgoing("task_active"));
  table.insert(outgoing("task_pending"));
  auto paused = active_outgoing("task_paused");
  ASSERT_TRUE(try_pause_local(*paused, PauseReason::ScreenLocked));
  table.insert(paused);
  table.insert(new_incoming("task_folder", "msg_f", "sess_1", "F", "/recv/F", 30, {"c1", "c2", "c3"}, 0));
  for (const char* child : {"c1", "c2", "c3"}) table.insert(incoming_file(child, "task_folder"));
  EXPECT_EQ(table.size(), 7U);
  EXPECT_EQ(table.active_count(), 2U);

  // The count follows every transition of a context in the table.
  ASSERT_TRUE(try_resume(*paused));
  EXPECT_EQ(table.active_count(), 3U);
  ASSERT_TRUE(compare_and_set_state(*table.get("task_pending"), TransferState::pending(), TransferState::active()));
  EXPECT_EQ(table.active_count(), 4U);
  ASSERT_TRUE(try_pause_network_unstable(*table.get("task_folder"), PauseReason::NetworkUnstable));
  EXPECT_EQ(table.active_count(), 3U);
  ASSERT_TRUE(enter_terminal_override_paused(*table.get("task_folder"), TerminalKind::NetworkUnstableTimeout));
  EXPECT_EQ(table.active_count(), 3U);
  ASSERT_TRUE(enter_terminal(*table.get("task_active"), TerminalKind::Completed));
  EXPECT_EQ(table.active_count(), 2U);

  // A single received file counts on its own.
  table.insert(incoming_file("task_single", std::nullopt));
  EXPECT_EQ(table.active_count(), 3U);
  EXPECT_EQ(table.active_count(), count_reading_active(table));
}

TEST(TransferCtxTable, LeavingTheTableStopsCounting) {
  TransferCtxTable table;
  auto a = active_outgoing("task_a");
  table.insert(a);
  EXPECT_EQ(table.active_count(), 1U);

  EXPECT_EQ(table.remove("task_a"), a);
  EXPECT_EQ(table.active_count(), 0U);
  EXPECT_EQ(table.remove("task_a"), nullptr) << "a second removal finds nothing";
  // Transitions of a context outside the table leave the count alone.
  ASSERT_TRUE(try_pause_peer(*a, PauseReason::ScreenLocked));
  ASSERT_TRUE(try_resume(*a));
  EXPECT_EQ(table.active_count(), 0U);

  // Back in, counted again; replaced by a newer context under the same id, the old one stops.
  table.insert(a);
  EXPECT_EQ(table.active_count(), 1U);
  auto b = active_outgoing("task_a");
  EXPECT_EQ(table.insert(b), a);
  EXPECT_EQ(table.get("task_a"), b);
  EXPECT_EQ(table.active_count(), 1U);
  ASSERT_TRUE(enter_terminal(*a, TerminalKind::Failed));
  EXPECT_EQ(table.active_count(), 1U);
  EXPECT_EQ(table.insert(b), nullptr) << "inserting the stored context again changes nothing";
  EXPECT_EQ(table.active_count(), 1U);

  EXPECT_FALSE(table.remove_if_same(a)) << "a newer context under the id stays";
  EXPECT_TRUE(table.remove_if_same(b));
  EXPECT_EQ(table.active_count(), 0U);
  EXPECT_EQ(table.size(), 0U);

  // A context counted by one table is not counted by a second one.
  TransferCtxTable other;
  table.insert(b);
  other.insert(b);
  EXPECT_EQ(table.active_count(), 1U);
  EXPECT_EQ(other.active_count(), 0U);
}

TEST(TransferCtxTable, InsertUnlessKeepsTheWinner) {
  TransferCtxTable table;
  auto first = incoming_file("task_x", std::nullopt);
  EXPECT_EQ(table.insert_unless(first, [](const TransferCtx&) { return true; }), first) << "empty slot: inserted";
  auto second = incoming_file("task_x", std::nullopt);
  auto live = [](const TransferCtx& c) { return c.incoming_file() != nullptr && load_state(c).is_live(); };
  EXPECT_EQ(table.insert_unless(second, live), first);
  EXPECT_EQ(table.active_count(), 1U);

  ASSERT_TRUE(enter_terminal(*first, TerminalKind::SessionDropped));
  EXPECT_EQ(table.active_count(), 0U);
  EXPECT_EQ(table.insert_unless(second, live), second);
  EXPECT_EQ(table.get("task_x"), second);
  EXPECT_EQ(table.active_count(), 1U);
}

TEST(TransferCtxTable, LookupsBySessionAndBatchRemoval) {
  TransferCtxTable table;
  table.insert(outgoing("t1", "sess_a"));
  table.insert(outgoing("t2", "sess_b"));
  table.insert(outgoing("t3", "sess_a"));
  EXPECT_EQ(table.for_session("sess_a").size(), 2U);
  EXPECT_EQ(table.for_session("sess_c").size(), 0U);
  EXPECT_EQ(table.get("t2")->session_id, "sess_b");
  EXPECT_EQ(table.get("t9"), nullptr);
  const std::vector<std::string> ids = {"t1", "t3", "t9"};
  EXPECT_EQ(table.remove_all(ids), 2U);
  EXPECT_EQ(table.size(), 1U);
  EXPECT_EQ(table.snapshot().front()->task_id, "t2");
}

// The count must not read 0 while a writer holds the table: admission would let too many
// transfers run.
TEST(TransferCtxTable, CountIsExactWhileTheTableIsBusy) {
  TransferCtxTable table;
  constexpr std::uint32_t kRunning = 3;
  for (std::uint32_t i = 0; i < kRunning; ++i) table.insert(active_outgoing("run_" + std::to_string(i)));

  std::atomic<bool> stop{false};
  std::jthread churn([&] {
    int i = 0;
    while (!stop.load()) {
      const std::string id = "churn_" + std::to_string(i++ % 16);
      table.insert(outgoing(id));
      table.remove(id);
      (void)table.snapshot();
    }
  });
  std::size_t wrong = 0;
  for (int i = 0; i < 200000; ++i) {
    if (table.active_count() != kRunning) ++wrong;
  }
  stop.store(true);
  churn.join();
  EXPECT_EQ(wrong, 0U);
}

// Many tasks changing state from many threads, some entering and leaving the table: the count
// ends equal to the contexts that read Active, and every state is one the operations allow.
TEST(TransferCtxTable, ConcurrentTransitionsEndConsistent) {
  TransferCtxTable table;
  constexpr int kTasks = 48;
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 20000;
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    ids.push_back("task_" + std::to_string(i));
    table.insert(outgoing(ids.back()));
  }

  std::atomic<int> over_limit{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919U + 1U);
      std::uniform_int_distribution<int> pick_task(0, kTasks - 1);
      std::uniform_int_distribution<int> pick_op(0, 999);
      for (int i = 0; i < kOpsPerThread; ++i) {
        const std::string& id = ids[pick_task(rng)];
        auto ctx = table.get(id);
        const int op = pick_op(rng);
        if (!ctx) {
          table.insert(outgoing(id));
          continue;
        }
        if (op < 250) {
          (void)compare_and_set_state(*ctx, TransferState::pending(), TransferState::active());
        } else if (op < 400) {
          (void)try_pause_local(*ctx, PauseReason::ScreenLocked);
        } else if (op < 500) {
          (void)try_pause_peer(*ctx, PauseReason::SystemSleep);
        } else if (op < 600) {
          (void)try_pause_network_unstable(*ctx, PauseReason::NetworkUnstable);
        } else if (op < 900) {
          (void)try_resume(*ctx);
        } else if (op < 930) {
          (void)enter_terminal(*ctx, TerminalKind::Completed);
        } else if (op < 945) {
          (void)enter_terminal_override_paused(*ctx, TerminalKind::CancelledByLocal);
        } else if (op < 965) {
          if (load_state(*ctx).is_terminal()) table.insert(outgoing(id));  // a retry's fresh context
        } else if (op < 985) {
          table.remove_if_same(ctx);
        } else {
          table.insert(ctx);
        }
        if (table.active_count() > static_cast<std::uint32_t>(kTasks)) over_limit.fetch_add(1);
      }
    });
  }
  threads.clear();

  EXPECT_EQ(over_limit.load(), 0);
  EXPECT_EQ(table.active_count(), count_reading_active(table));
  for (const auto& ctx : table.snapshot()) {
    const TransferState s = load_state(*ctx);
    if (s.is_paused()) {
      EXPECT_GE(ctx->state.since(), 1U);
    } else {
      EXPECT_EQ(ctx->state.since(), 0U) << state_text(s);
    }
  }
  // Everything removed: nothing left to count.
  for (const auto& id : ids) table.remove(id);
  EXPECT_EQ(table.active_count(), 0U);
}

}  // namespace
}  // namespace vantorile::service
