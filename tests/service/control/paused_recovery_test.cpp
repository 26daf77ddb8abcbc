// The cold-start scan of the pause records a previous run left, and the user's cancel of a paused
// transfer.

#include "service/control/paused_recovery.hpp"

#include <sqlite3.h>

#include "core/db/sqlite.hpp"
#include "tests/service/incoming/recv_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

using service::StaleScanReport;
using service::TransferState;

// The scan is given this fixed time, so ages are exact to the millisecond and do not depend on the
// clock. kDay is 24 * 3600 * 1000 ms.
constexpr std::int64_t kRecoveryNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

class PausedRecovery : public RecvFixture {
 public:
  // Sets up both halves of a paused transfer: the message with its status and the pause record
  // that points to it by id. The scan goes through the records, so a message alone would not be
  // counted.
  void paused(const std::string& id, const std::string& status, std::int64_t paused_at,
              const std::string& reason = "screen_locked") {
    add_message(id, "sess_1", status);
    ASSERT_TRUE(s().store()->insert_pause_metadata(id, paused_at, reason).has_value());
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto listed = s().store()->list_pause_metadata();
    EXPECT_TRUE(listed.has_value());
    if (listed) {
      for (const auto& r : *listed) out.push_back(r.message_id);
    }
    // Sorted so that comparisons do not depend on the order in which the store lists the records.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A failed scan is reported here and answered as all zeros, so callers can compare the result
  // without unwrapping it.
  StaleScanReport scan() {
    auto r = run(service::recover_paused_tasks(svc.service, kRecoveryNow));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : StaleScanReport{};
  }
  // A second connection to the store, for triggers that refuse chosen writes.
  void exec(const std::string& sql) {
    // Triggers and dropped tables belong to the database file, so what is done here also governs
    // the service's own connections.
    auto raw = core::SqlConnection::open((s().config().data_dir / "vantorile.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    // The timeout lets this connection wait up to 5 seconds for a lock held by the service instead
    // of failing at once.
    ASSERT_TRUE(raw->execute_batch("PRAGMA busy_timeout = 5000; " + sql));
  }
};

bool same(const StaleScanReport& a, const StaleScanReport& b) {
  return a.scanned == b.scanned && a.expired == b.expired && a.pending_resume == b.pending_resume &&
         a.errors == b.errors;
}

TEST_F(PausedRecovery, RowsGoByAgeAndNetworkTroubleWhateverItsAge) {
  LogCapture logs;
  // Each row: id, message status, paused at, reason; then what the scan leaves.
  struct Case {
    std::string id;
    std::string status;
    std::int64_t paused_at;
    std::string reason;
    std::string status_after;
    bool row_stays;
  };
  // The limit is strict: an age of exactly one day stays, one millisecond more expires. A time in
  // the future gives a negative age and stays too. Network trouble ends the transfer after just
  // one minute here, since age plays no part for it.
  const std::vector<Case> cases = {
      {"m_day", "paused_local", kRecoveryNow - kDay, "screen_locked", "paused_local", true},
      {"m_day_plus", "paused_local", kRecoveryNow - kDay - 1, "system_sleep", "interrupted", false},
      {"m_future", "paused_peer", kRecoveryNow + 60'000, "screen_locked", "paused_peer", true},
      {"m_unstable", "paused_network_unstable", kRecoveryNow - 60'000, "network_unstable", "interrupted", false},
      // Finished after its row was written: it keeps its status, only the leftover row goes.
      {"m_done", "completed", kRecoveryNow - 2 * kDay, "screen_locked", "completed", false},
  };
  for (const auto& c : cases) paused(c.id, c.status, c.paused_at, c.reason);

  const auto report = scan();
  // The fields are scanned, expired, pending_resume and errors. m_day_plus and m_unstable are the
  // two expired, m_day and m_future the two pending. m_done is counted only as scanned, which is
  // why the other three add up to 4 and not 5.
  EXPECT_TRUE(same(report, {5, 2, 2, 0}))
      << report.scanned << " " << report.expired << " " << report.pending_resume << " " << report.errors;
  const auto left = rows();
  for (const auto& c : cases) {
    EXPECT_EQ(status(c.id), c.status_after) << c.id;
    EXPECT_EQ(std::count(left.begin(), left.end(), c.id), c.row_stays ? 1 : 0) << c.id;
  }
  EXPECT_TRUE(logs.contains("diag_tag=RECOVER_NETWORK_UNSTABLE_TO_INTERRUPTED message_id=m_unstable"));
  EXPECT_TRUE(logs.contains("recover_paused_tasks complete scanned=5 expired=2 pending_resume=2 errors=0"));

  // Nothing left to give up: the same scan again changes nothing more.
  EXPECT_TRUE(same(scan(), {2, 0, 2, 0}));
}

TEST_F(PausedRecovery, NoRowsAnswersZeros) {
  LogCapture logs;
  EXPECT_TRUE(same(scan(), {0, 0, 0, 0}));
  // The closing log line is written even when there was nothing to do.
  EXPECT_TRUE(logs.contains("recover_paused_tasks complete scanned=0 expired=0 pending_resume=0 errors=0"));
}

TEST_F(PausedRecovery, AFailedStatusWriteKeepsTheRowForTheNextScan) {
  paused("m_old", "paused_local", kRecoveryNow - 2 * kDay);
  paused("m_unstable", "paused_network_unstable", kRecoveryNow, "network_unstable");
  paused("m_ok", "paused_peer", kRecoveryNow - 2 * kDay);
  // The trigger refuses the status write for two chosen ids only. m_ok, added after them, shows
  // that a failure on one record does not keep the others from being handled.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF status ON messages WHEN NEW.id IN ('m_old', 'm_unstable') "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  LogCapture logs;
  EXPECT_TRUE(same(scan(), {3, 1, 0, 2}));
  // A record may go only once its message has been given its final status. Deleting it first would
  // leave the message paused with nothing for a later scan to find.
  EXPECT_EQ(rows(), (std::vector<std::string>{"m_old", "m_unstable"}));
  EXPECT_EQ(status("m_old"), "paused_local");
  EXPECT_EQ(status("m_unstable"), "paused_network_unstable");
  EXPECT_EQ(status("m_ok"), "interrupted");
  EXPECT_TRUE(logs.contains("recover_paused_tasks: update_message_status failed; counting as error message_id=m_old"));

  exec("DROP TRIGGER refuse;");
  // With the writes allowed again, the kept records are picked up and both count as expired, the
  // unstable one included.
  EXPECT_TRUE(same(scan(), {2, 2, 0, 0}));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(status("m_old"), "interrupted");
  EXPECT_EQ(status("m_unstable"), "interrupted");
}

TEST_F(PausedRecovery, AFailedRowDeletionCountsAsAnError) {
  paused("m_old", "paused_local", kRecoveryNow - 2 * kDay);
  paused("m_unstable", "paused_network_unstable", kRecoveryNow, "network_unstable");
  exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON transfer_pause_metadata "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Expired counts only records that are really gone: both deletions are refused, so both count as
  // errors and none as expired.
  EXPECT_TRUE(same(scan(), {2, 0, 0, 2}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"m_old", "m_unstable"}));
}

TEST_F(PausedRecovery, AListingFailureAnswersTheStoreError) {
  exec("DROP TABLE transfer_pause_metadata;");
  // Called directly and not through scan(), which expects success. A store that cannot be listed
  // must answer an error, because a report of zeros would look like a store without paused
  // transfers.
  auto r = run(service::recover_paused_tasks(svc.service, kRecoveryNow));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Database error: ")) << r.error().display();
}

TEST_F(PausedRecovery, CancelRefusesWhatIsNotPausedAndUnknownTasks) {
  auto e = run(service::cancel_paused_task(svc.service, "task_none"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Task not found: task_none");

  // Each refusal names the state the task was in, so the texts also show that the cancel judged
  // the current state and not just the presence of the task.
  const std::vector<std::pair<TransferState, std::string>> refused = {
      {TransferState::active(), "Invalid state transition: Active -> Terminal(CancelledByLocal)"},
      {TransferState::pending(), "Invalid state transition: Pending -> Terminal(CancelledByLocal)"},
      {TransferState::terminal(service::TerminalKind::Completed),
       "Invalid state transition: Terminal(Completed) -> Terminal(CancelledByLocal)"},
  };
  for (const auto& [state, text] : refused) {
    auto ctx = add_recv_file("task_r", "sess_1");
    ASSERT_TRUE(service::compare_and_set_state(*ctx, service::load_state(*ctx), state).has_value());
    auto r = run(service::cancel_paused_task(svc.service, "task_r"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), text);
    // A refused cancel must leave the state as it was, so a running transfer goes on.
    EXPECT_EQ(service::load_state(*ctx), state);
    // The next round adds task_r again, so its context and its message must both be gone first.
    s().transfer_ctxs()->remove("task_r");
    ASSERT_TRUE(s().store()->delete_message("msg_task_r").has_value());
  }
}

TEST_F(PausedRecovery, CancelEndsAPausedTransferAndASecondCancelFindsNothing) {
  auto ctx = add_recv_file("task_p", "sess_1");
  // The state is set on the context alone and the pause record is added by hand, so the cancel has
  // both to clean up.
  ASSERT_TRUE(service::try_pause_peer(*ctx, core::PauseReason::ScreenLocked));
  ASSERT_TRUE(s().store()->insert_pause_metadata("msg_task_p", kRecoveryNow, "screen_locked").has_value());
  auto r = run(service::cancel_paused_task(svc.service, "task_p"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(service::load_state(*ctx), TransferState::terminal(service::TerminalKind::CancelledByLocal));
  EXPECT_EQ(status("msg_task_p"), "cancelled");
  EXPECT_EQ(error_code("msg_task_p"), "USER_CANCELLED");
  EXPECT_TRUE(rows().empty());
  // The first cancel also took the context out of the table, so a repeat gets the same answer as
  // an id that was never known, not a refused transition.
  auto again = run(service::cancel_paused_task(svc.service, "task_p"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Task not found: task_p");
}

}  // namespace
}  // namespace vantorile::test
