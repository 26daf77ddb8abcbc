// One folder child against a scripted engine: which failures are sent again, which end the
// folder, what the statistics count, and how a cancel stops the attempts.

#include "service/outgoing/folder_child.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "core/session/session_manager.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

using namespace std::chrono_literals;
using core::CoreError;

// One scripted attempt. A script needs an entry for each call that the child makes, because
// send_file takes the front without looking whether one is there.
struct Outcome {
  std::optional<CoreError> error;  // none: the attempt succeeds
  std::uint64_t bytes = 0;         // progress published before it ends
};

// Three ways to fail are told apart. A transient error is sent again, up to three attempts. A
// permission error ends the child at once, sets fatal_local and cancels the folder's token, which
// stops the siblings too. A changed source or a receiver watchdog also ends the child after one
// attempt, but leaves the token alone.
TEST(FolderChild, EachFailureKindIsRetriedOrEndsTheFolderAsItsCodeSays) {
  IoThreads threads(2);
  auto made = make_test_service(threads.executor(), "alpha");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto manager = made->service->session_manager();

  const auto transient = CoreError::frame_io_timeout("t", "ChunkAck");
  const auto denied = CoreError::io(std::error_code(EACCES, std::system_category()));
  const auto changed = CoreError::source_file_changed("/x", "size 2 != expected 1");
  const auto watchdog = CoreError::recv_watchdog_interrupted("t", 3);
  struct Case {
    const char* name;
    std::vector<Outcome> script;
    bool cancel_first;  // the folder is cancelled before the child starts
    // Compared with both the count that the child reports and the number of real calls to
    // send_file, so neither can drift from the other.
    std::uint32_t attempts;
    bool succeeded;
    bool fatal;  // fatal_local set and the folder's token cancelled
    std::uint64_t bytes_succeeded;
    std::string log;
  };
  const std::uint64_t size = 1000;
  const Case cases[] = {
      {"first attempt", {{std::nullopt, size}}, false, 1, true, false, size, ""},
      {"transient, then through",
       {{transient, 0}, {std::nullopt, size}},
       false,
       2,
       true,
       false,
       size,
       "succeeded on retry attempt 2/3"},
      {"transient three times",
       {{transient}, {transient}, {transient}},
       false,
       3,
       false,
       false,
       0,
       "attempt 3/3 failed (code=FILE_WRITE_FAILED, fatal=false, external_cancel=false)"},
      {"permission denied", {{denied}}, false, 1, false, true, 0, "reason=folder_child_fatal_cascade"},
      {"source changed", {{changed}}, false, 1, false, false, 0, "code=SOURCE_FILE_CHANGED"},
      {"receiver watchdog", {{watchdog}}, false, 1, false, false, 0, "code=RECV_WATCHDOG_INTERRUPTED"},
      {"cancelled before the first attempt", {}, true, 0, false, false, 0, "cancelled before attempt 0"},
      // A success whose progress stopped short counts only the bytes it showed.
      {"success showing part of the file", {{std::nullopt, 400}}, false, 1, true, false, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script and the call counter are shared, because the closure moves away with the child
    // while the test still reads the counter afterwards.
    auto script = std::make_shared<std::deque<Outcome>>(c.script.begin(), c.script.end());
    auto calls = std::make_shared<int>(0);
    service::FolderChildSend child;
    child.task_id = "task_child";
    child.relative_path = "a/b.bin";
    child.size = size;
    // The test sets up neither this path nor the session; the outcome comes from the scripted
    // send_file alone.
    child.source_path = "/nowhere/a/b.bin";
    child.session_id = "sess_nobody";
    child.manager = manager;
    child.child_failed = std::make_shared<std::atomic<bool>>(false);
    child.fatal_local = std::make_shared<std::atomic<bool>>(false);
    child.stats = std::make_shared<service::FolderProgress>(0);
    child.stats->children["task_child"] = service::FolderChildEntry{"a/b.bin", 0, size};
    child.progress.emplace(service::TransferProgressPayload{"task_child", 0, 1, 0, size});
    // Keeps the pauses between attempts short, so three attempts do not slow the test.
    child.backoff_unit = 1ms;
    auto stats_seen = child.stats;
    child.send_file = [script, calls,
                       stats_seen](service::engine::SendFileParams p) -> asio::awaitable<core::VoidResult> {
      ++*calls;
      Outcome o = script->front();
      script->pop_front();
      // The first attempt writes its bytes straight into the child's statistics entry; later ones
      // publish them on the progress channel given in the parameters. Both ways must reach the
      // final count: in the case that succeeds on its second attempt, the entry gets 0 first, then
      // the channel carries 1000, and bytes_succeeded must be 1000.
      if (*calls == 1) {
        // What the fan-out's progress task makes of the first attempt's progress.
        std::lock_guard lk(stats_seen->children_mutex);
        stats_seen->children["task_child"].bytes_sent = o.bytes;
      } else if (p.progress) {
        p.progress->send(service::TransferProgressPayload{p.task_id, 1, 1, o.bytes, p.file_size});
      }
      if (o.error) co_return core::fail(*o.error);
      co_return core::VoidResult{};
    };
    // Copies are taken before the child is moved into the coroutine, as its members cannot be
    // relied on afterwards. They share state with the child, which is how the test sees its flags
    // and its cancel.
    auto token = child.cancel;
    auto stats = child.stats;
    auto failed = child.child_failed;
    auto fatal = child.fatal_local;
    if (c.cancel_first) token.cancel();
    // Starts before the run so that it catches the lines logged by the child.
    LogCapture logs;
    const auto end = threads.run(service::send_folder_child(std::move(child)));
    EXPECT_EQ(end.succeeded, c.succeeded);
    EXPECT_EQ(end.attempts, c.attempts);
    EXPECT_EQ(*calls, static_cast<int>(c.attempts));
    // A child cancelled before its first attempt counts as failed as well, both in this flag and
    // in failed_files.
    EXPECT_EQ(failed->load(), !c.succeeded);
    EXPECT_EQ(fatal->load(), c.fatal);
    // Apart from the cancel made by the test itself, only the fatal case may fire the token; any
    // other failure has to leave the rest of the folder running.
    EXPECT_EQ(token.is_cancelled(), c.fatal || c.cancel_first);
    EXPECT_EQ(stats->succeeded_files.load(), c.succeeded ? 1u : 0u);
    EXPECT_EQ(stats->failed_files.load(), c.succeeded ? 0u : 1u);
    EXPECT_EQ(stats->bytes_succeeded.load(), c.bytes_succeeded);
    // Polled rather than checked once, since the entry may still be there when send_folder_child
    // returns. The lock is taken anew on each try, so the removal can get in between.
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lk(stats->children_mutex);
      return stats->children.empty();  // the child's entry goes when it ends
    }));
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    // This line is logged for each failure, even after a single attempt or none.
    EXPECT_EQ(logs.contains("failed after retries"), !c.succeeded);
  }
}

}  // namespace
}  // namespace vantorile::test
