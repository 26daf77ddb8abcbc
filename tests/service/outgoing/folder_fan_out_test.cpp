// The fan-out of a folder without files on its own: the manifest-applied wait, the receiver's
// completion word (or its absence) and what the roll-up makes of each, with the context's state;
// and how long a folder whose files all went out waits for that word.

#include "service/outgoing/folder_fan_out.hpp"

#include <gtest/gtest.h>

#include "core/async/sleep.hpp"
#include "core/async/spawn.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/engine/parallel_transfer.hpp"
#include "tests/service/outgoing/outgoing_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::service::testing {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// Shortens the two waits of the fan-out: 50 ms for the manifest-applied word and 200 ms for the
// receiver's final word.
class FolderFanOut : public OutgoingFixture {
 protected:
  FolderFanOut() {
    adjust_config = [](AppServiceConfig& config) {
      config.timings.folder.manifest_applied = 50ms;
      config.timings.folder.receiver_ack = 200ms;
    };
  }

  // The spec shares the context's cancel token, so a cancel on the context reaches the fan-out.
  // The receiving end of the signal moves in, so each spec needs a new pair.
  FolderSendSpec spec_for(const std::shared_ptr<TransferCtx>& ctx, SignalReceiver ack) {
    FolderSendSpec s;
    s.task_id = ctx->task_id;
    s.message_id = ctx->message_id;
    s.session_id = session_;
    s.folder_path = "/tmp/none";
    s.cancel = ctx->cancel;
    // The 2 comes back as succeeded_folders in the stored payload, whatever the outcome of the
    // folder.
    s.progress = std::make_shared<FolderProgress>(2);
    s.ack.emplace(std::move(ack));
    s.service = made_.service;
    return s;
  }
};

TEST_F(FolderFanOut, TheReceiversWordOrItsAbsenceDecidesAFolderWithoutFiles) {
  // The signal carries one bool: false says that the receiver completed, true that it cancelled.
  // None keeps the sender alive but silent, while SenderGone destroys it.
  enum class Word { Complete, Cancelled, None, SenderGone };
  struct Case {
    const char* name;
    Word word;
    bool user_cancelled;  // the context is Terminal(CancelledByLocal) and its token fired first
    std::string status;
    std::string code;
    // The intent row outlives only the interrupted outcomes. Completed and cancelled folders lose
    // it.
    bool intent_kept;
    std::string log;
  };
  const Case cases[] = {
      {"complete", Word::Complete, false, "completed", "", false, ""},
      {"peer cancelled", Word::Cancelled, false, "cancelled_by_peer", "REMOTE_CANCELLED", false, ""},
      {"no word in time", Word::None, false, "interrupted", "DEVICE_UNREACHABLE", true,
       "timed out waiting for receiver ACK; marking failed"},
      {"waiter dropped", Word::SenderGone, false, "interrupted", "DEVICE_UNREACHABLE", true, ""},
      {"user cancelled", Word::None, true, "cancelled", "USER_CANCELLED", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "task_ff" + std::to_string(n++);
    add_transfer(task);
    auto ctx = add_ctx(task, TransferState::active());
    if (c.user_cancelled) {
      // The terminal state is entered before the token fires, so whoever the token wakes already
      // finds CancelledByLocal recorded.
      ASSERT_TRUE(enter_terminal(*ctx, TerminalKind::CancelledByLocal));
      ctx->cancel.cancel();
    }
    auto [tx, rx] = make_signal();
    // The optional lets one case destroy the sender early. In the others it lives until the end of
    // the iteration, so in the silent case the receiver runs into its time limit instead of seeing
    // a dropped sender. Both end as DEVICE_UNREACHABLE; the expected log line is what marks the
    // timeout.
    std::optional<SignalSender> held(std::move(tx));
    if (c.word == Word::Complete) {
      ASSERT_TRUE(held->try_send(false).has_value());
    }
    if (c.word == Word::Cancelled) {
      ASSERT_TRUE(held->try_send(true).has_value());
    }
    if (c.word == Word::SenderGone) held.reset();
    LogCapture logs;
    run(folder_send_loop_monitor(spec_for(ctx, std::move(rx))));

    EXPECT_EQ(status(task), c.status);
    EXPECT_EQ(error_code(task), c.code);
    EXPECT_EQ(intent_row_kept(task), c.intent_kept);
    // The registry has let go of the context, but the test's own pointer keeps it alive, so its
    // final state can still be read.
    EXPECT_EQ(svc().transfer_ctxs()->get(task), nullptr);
    EXPECT_TRUE(load_state(*ctx).is_terminal());
    EXPECT_EQ(payload(task)["folder_stats"]["succeeded_folders"], 2);
    // No case sends the manifest-applied word, so this wait runs out in all of them, the cancelled
    // one included.
    EXPECT_TRUE(logs.contains("MANIFEST_APPLIED wait timed out for " + task));
    EXPECT_TRUE(logs.contains("Folder transfer " + task + " finished with status=" + c.status));
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    // The last progress of a completed folder shows it whole.
    const auto progress = only<service_event::TransferProgress>(drain_events());
    // Progress is published in each case, not only on completion.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().progress.task_id, task);
  }
}

TEST_F(FolderFanOut, AManifestAppliedWordThatCameFirstSkipsTheWait) {
  add_transfer("task_early");
  auto ctx = add_ctx("task_early", TransferState::active());
  // Called with no waiter registered, this leaves a mark in the arrived set. The fan-out must find
  // it there instead of waiting for a signal that has already passed.
  take_pending_entry(svc(), "task_early");  // the receiver applied the manifest before the fan-out began
  auto [tx, rx] = make_signal();
  ASSERT_TRUE(tx.try_send(false).has_value());
  LogCapture logs;
  run(folder_send_loop_monitor(spec_for(ctx, std::move(rx))));
  EXPECT_EQ(status("task_early"), "completed");
  EXPECT_FALSE(logs.contains("MANIFEST_APPLIED"));
  // The mark is used up by the fan-out, so it does not stay behind for a finished task.
  EXPECT_FALSE(svc().manifest_applied_signals().lock()->arrived.contains("task_early"));
}

TEST(ReceiverAckLimit, GrowsWithTheFilesLeftToConfirm) {
  const FolderWaits defaults;
  EXPECT_EQ(receiver_ack_limit(defaults, 0), 120s);
  // The limit is a fixed part plus a share for each file: 320 s less the fixed 120 s leaves 200 s
  // for 10,000 files, or 20 ms each. In the second example, 100 ms + 10 × 1 s = 10,100 ms.
  EXPECT_EQ(receiver_ack_limit(defaults, 10'000), 320s);
  FolderWaits w;
  w.receiver_ack = 100ms;
  w.receiver_ack_per_file = 1s;
  EXPECT_EQ(receiver_ack_limit(w, 10), 10'100ms);
}

// Every child "sent" at once; the receiver's word comes after the fixed part of the wait.
class FolderFanOutWithFiles : public FolderFanOut {
 protected:
  FolderFanOutWithFiles() {
    // The base constructor has already set its own function, which is captured here and called
    // first. The 50 ms manifest wait therefore stays, while receiver_ack is overwritten from 200
    // ms to 100 ms.
    adjust_config = [base = adjust_config](AppServiceConfig& config) {
      base(config);
      config.timings.folder.receiver_ack = 100ms;
      config.timings.folder.receiver_ack_per_file = 1s;
      config.timings.folder_child_send = [](engine::SendFileParams) -> asio::awaitable<core::VoidResult> {
        co_return core::VoidResult{};
      };
    };
  }
};

// The sender is taken by value so that it lives in the coroutine through the sleep. Were it
// destroyed earlier, the fan-out would see a dropped waiter instead of a late answer.
asio::awaitable<void> answer_complete_after(SignalSender tx, std::chrono::milliseconds delay) {
  co_await core::sleep_for(delay);
  (void)tx.try_send(false);
}

// The answer comes after 2 s, well past the fixed 100 ms but within the 10.1 s that ten files
// allow. A limit that left out the file count would end this folder as interrupted.
TEST_F(FolderFanOutWithFiles, AReceiverStillClosingManyFilesIsWaitedFor) {
  add_transfer("task_many");
  auto ctx = add_ctx("task_many", TransferState::active());
  auto [tx, rx] = make_signal();
  FolderSendSpec spec = spec_for(ctx, std::move(rx));
  for (int i = 0; i < 10; ++i) {
    spec.children.push_back(FolderChildIntent{"task_child" + std::to_string(i), "f" + std::to_string(i), 10, 0});
  }
  // Ten children of 10 bytes each; the total has to match their sum.
  spec.total_bytes = 100;
  // Started before run, so that the delay passes while the fan-out is waiting.
  core::spawn_logged(svc().executor(), answer_complete_after(std::move(tx), 2s), "answer_complete_after");
  LogCapture logs;
  run(folder_send_loop_monitor(std::move(spec)));
  EXPECT_EQ(status("task_many"), "completed") << error_code("task_many");
  EXPECT_FALSE(logs.contains("timed out waiting for receiver ACK"));
  // The receiver's word holds no numbers, so this count comes from the children's own sends.
  EXPECT_EQ(payload("task_many")["folder_stats"]["succeeded_files"], 10);
}

}  // namespace
}  // namespace vantorile::service::testing
