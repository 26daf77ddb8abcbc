// This device's own pause and resume of a session's running transfers, between two real services
// over loopback (the sending side pauses its sends): one PAUSE and one RESUME for all of them, the
// statuses and pause records, no writable slot, and stores that refuse a pause record's write or
// deletion.

#include <fstream>

#include <sqlite3.h>

#include "core/db/database.hpp"
#include "core/db/sqlite.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/settings.hpp"
#include "service/control/local_pause.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::AppService;
using V = service::TransferState::Variant;

// The fixture drives pauses on alpha, a(), which sends, and watches beta, b(), which receives.
// Tests call two_running() first when they need live transfers; the ids it leaves in offers are
// what the assertions and the teardown work on.
class LocalPause : public ConnectedPair {
 protected:
  void SetUp() override { connect({.wait_alpha_record = false}); }
  void TearDown() override {
    // The transfers are far too large to end by themselves, so they are cancelled while both
    // services still run, before the base class takes the pair down. The results are ignored, and
    // a test that offered nothing skips the loop.
    for (const auto& o : offers) two.threads.run(service::cancel_transfer(two.a.service, o.task_id, sid));
    ConnectedPair::TearDown();
  }

  // Two large transfers from alpha, both running on beta.
  void two_running() {
    for (int i = 0; i < 2; ++i) {
      const fs::path p = src.path() / fmt::format("big{}.bin", i);
      { std::ofstream out(p, std::ios::binary); }
      // 4ull << 30 is 4,294,967,296 bytes; the same shift on a plain int would overflow.
      // resize_file needs an existing file, hence the empty stream opened and closed just before.
      fs::resize_file(p, 4ull << 30);  // a hole: takes no room, never done within the test
      auto r = two.threads.run(service::send_file(two.a.service, sid, p.string()));
      ASSERT_TRUE(r) << r.error().display();
      // Beta has to hold the offer before its user can accept it, so the answer waits for the
      // stored status.
      ASSERT_TRUE(wait_until([&] { return status_in(b(), r->message_id) == "received"; }));
      ASSERT_TRUE(two.threads.run(service::respond_to_file(two.b.service, bsid, r->task_id, true, std::nullopt)));
      offers.push_back(*r);
    }
    // Each side turns Active in its own time. Waiting for both means a following pause() finds two
    // running transfers on alpha and beta has something to pause.
    for (const auto& o : offers) {
      ASSERT_TRUE(wait_until([&] { return state(b(), o.task_id) == V::Active; }, 30s));
      ASSERT_TRUE(wait_until([&] { return state(a(), o.task_id) == V::Active; }, 30s));
    }
  }
  // Gives nullopt when the task has no context, so a comparison with an expected state fails the
  // test instead of dereferencing null.
  static std::optional<V> state(AppService& s, const std::string& task) {
    auto ctx = s.transfer_ctxs()->get(task);
    if (!ctx) return std::nullopt;
    return service::load_state(*ctx).variant;
  }
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed read is recorded
  // and answered with an empty list.
  std::vector<core::PausedTransferRow> rows(AppService& s) {
    auto r = s.store()->list_pause_metadata();
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<core::PausedTransferRow>{};
  }
  core::VoidResult pause() {
    return two.threads.run(service::mark_paused_local(two.a.service, sid, core::PauseReason::ScreenLocked));
  }
  core::VoidResult resume() { return two.threads.run(service::mark_resumed_local(two.a.service, sid)); }
  // Runs SQL on a second connection to alpha's database file. A trigger created here is part of
  // the schema, so it also fires for the service's own statements. The timeout waits up to 5
  // seconds for a lock, and without the create flag a wrong path fails to open.
  void exec(const std::string& sql) {
    auto raw = core::SqlConnection::open((a().config().data_dir / "vantorile.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->execute_batch("PRAGMA busy_timeout = 5000; " + sql));
  }

  std::vector<service::SendResult> offers;
};

TEST_F(LocalPause, RunningTransfersPauseTogetherAndResumeTogether) {
  // Nothing running: nothing written, nothing sent.
  ASSERT_TRUE(pause());
  EXPECT_TRUE(rows(a()).empty());

  two_running();
  ASSERT_TRUE(pause());
  // Alpha's state and status are already final when pause() returns; beta learns of it over the
  // link, so its side is polled.
  for (const auto& o : offers) {
    EXPECT_EQ(state(a(), o.task_id), V::PausedLocal);
    EXPECT_EQ(status_in(a(), o.message_id), "paused_local");
    EXPECT_TRUE(wait_until([&] { return state(b(), o.task_id) == V::PausedPeer; })) << o.task_id;
  }
  const auto paused_rows = rows(a());
  ASSERT_EQ(paused_rows.size(), 2u);
  // One pause gives all its records the same time.
  EXPECT_EQ(paused_rows[0].paused_at, paused_rows[1].paused_at);
  for (const auto& r : paused_rows) EXPECT_EQ(r.pause_reason, "screen_locked");

  ASSERT_TRUE(resume());
  for (const auto& o : offers) {
    EXPECT_EQ(state(a(), o.task_id), V::Active);
    EXPECT_EQ(status_in(a(), o.message_id), "transferring");
    EXPECT_TRUE(wait_until([&] { return state(b(), o.task_id) == V::Active; })) << o.task_id;
  }
  EXPECT_TRUE(rows(a()).empty());
}

TEST_F(LocalPause, APauseRecordThatCannotBeStoredLeavesThatTransferRunning) {
  two_running();
  const auto& refused = offers[0];
  const auto& other = offers[1];
  // The trigger aborts the insert for one message id only, so the two transfers of a single
  // pause() meet different outcomes.
  exec(
      fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON transfer_pause_metadata WHEN NEW.message_id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                  refused.message_id));
  auto r = pause();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Database error: ")) << r.error().display();
  EXPECT_EQ(state(a(), refused.task_id), V::Active);
  EXPECT_EQ(status_in(a(), refused.message_id), "transferring");
  EXPECT_EQ(state(a(), other.task_id), V::PausedLocal);
  ASSERT_EQ(rows(a()).size(), 1u);
  EXPECT_EQ(rows(a()).front().message_id, other.message_id);
  // The PAUSE named only the transfer that really paused.
  ASSERT_TRUE(wait_until([&] { return state(b(), other.task_id) == V::PausedPeer; }));
  // This holds weight only after the wait above: beta has by then acted on the PAUSE and still
  // left this transfer alone.
  EXPECT_EQ(state(b(), refused.task_id), V::Active);

  exec("DROP TRIGGER refuse;");
  // The second pause picks up the transfer still running; the other one is paused already and does
  // not make the call fail.
  ASSERT_TRUE(pause());
  EXPECT_EQ(state(a(), refused.task_id), V::PausedLocal);

  // A record that cannot be deleted: every transfer still resumes, the error is answered.
  exec(
      fmt::format("CREATE TRIGGER keep BEFORE DELETE ON transfer_pause_metadata WHEN OLD.message_id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                  refused.message_id));
  auto resumed = resume();
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().display().starts_with("Database error: ")) << resumed.error().display();
  for (const auto& o : offers) {
    EXPECT_EQ(state(a(), o.task_id), V::Active) << o.task_id;
    EXPECT_EQ(status_in(a(), o.message_id), "transferring") << o.task_id;
    EXPECT_TRUE(wait_until([&] { return state(b(), o.task_id) == V::Active; })) << o.task_id;
  }
  // Two records existed before the resume; the other transfer's was deleted, and the refused one
  // stays although its transfer is Active again.
  ASSERT_EQ(rows(a()).size(), 1u);
  EXPECT_EQ(rows(a()).front().message_id, refused.message_id);
}

TEST_F(LocalPause, WithoutAWritableSlotTheResumeWaitsTwoSecondsAndChangesNothing) {
  // A paused send on a session that has no pool slot at all.
  auto ctx = service::new_outgoing("task_lonely", "msg_lonely", "sess_lonely", src.path() / "x", "x", std::nullopt, 1);
  // A pause takes running transfers, so the new context is moved to active by hand; no peer ever
  // accepts it.
  ASSERT_TRUE(service::compare_and_set_state(*ctx, service::load_state(*ctx), service::TransferState::active()));
  a().transfer_ctxs()->insert(ctx);
  ASSERT_TRUE(a().store()->insert_message(
      test::new_message({"msg_lonely", "sess_lonely", "file", "{}", "transferring", "x", "outgoing"})));
  // The pause succeeds and is recorded even though no link exists to carry a PAUSE.
  ASSERT_TRUE(
      two.threads.run(service::mark_paused_local(two.a.service, "sess_lonely", core::PauseReason::SystemSleep)));
  ASSERT_EQ(service::load_state(*ctx).variant, V::PausedLocal);
  ASSERT_EQ(rows(a()).size(), 1u);
  EXPECT_EQ(rows(a()).front().pause_reason, "system_sleep");

  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  // The call reports success although nothing resumed; the state, the record and the log line tell
  // the difference.
  ASSERT_TRUE(two.threads.run(service::mark_resumed_local(two.a.service, "sess_lonely")));
  // The lower bound leaves 100 ms of slack under the two-second wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_TRUE(
      logs.contains("mark_resumed_local: no writable pool slot within 2s — staying paused_local; lifecycle "
                    "layer must retry session_id=sess_lonely paused_count=1"));
  EXPECT_EQ(service::load_state(*ctx).variant, V::PausedLocal);
  EXPECT_EQ(rows(a()).size(), 1u);
  // This task was never added to offers, so the teardown would not end it.
  a().transfer_ctxs()->remove("task_lonely");
}

}  // namespace
}  // namespace vantorile::test
