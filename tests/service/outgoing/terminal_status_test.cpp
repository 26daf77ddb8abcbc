// How an outgoing file's message ends: the context's terminal kind or local/peer pause wins over
// the watcher's proposal, a live context takes the proposal and becomes terminal, and every
// path writes exactly one status.

#include "service/outgoing/terminal_status.hpp"

#include "tests/service/outgoing/outgoing_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::service {
namespace {

using TerminalStatus = testing::OutgoingFixture;

TEST_F(TerminalStatus, ContextDecidesOverTheProposal) {
  struct Case {
    const char* name;
    std::optional<TransferState> ctx;  // none: no context for the task
    const char* proposed;
    std::optional<std::string> code;
    const char* status;                  // written and returned
    const char* stored_code;             // error_reason.code afterwards, "" for none
    std::optional<TransferState> after;  // the context's state afterwards
    bool paused_line;
  };
  using K = TerminalKind;
  const auto T = [](K k) { return TransferState::terminal(k); };
  const auto paused_local = TransferState::paused_local(1, PauseReason::SystemSleep);
  const auto paused_peer = TransferState::paused_peer(1, PauseReason::ScreenLocked);
  const auto unstable = TransferState::paused_network_unstable(1, PauseReason::NetworkUnstable);
  const Case cases[] = {
      {"terminal kind wins", T(K::CancelledByPeer), "completed", std::nullopt, "cancelled_by_peer", "REMOTE_CANCELLED",
       T(K::CancelledByPeer), false},
      {"pause timeout", T(K::PauseTimeout), "completed", std::nullopt, "interrupted", "SESSION_DROPPED",
       T(K::PauseTimeout), false},
      {"network timeout", T(K::NetworkUnstableTimeout), "cancelled", std::nullopt, "interrupted", "SESSION_DROPPED",
       T(K::NetworkUnstableTimeout), false},
      {"rejected", T(K::Rejected), "completed", std::nullopt, "rejected", "", T(K::Rejected), false},
      {"local pause stays", paused_local, "interrupted", "STALL_TIMEOUT", "paused_local", "", std::nullopt, true},
      {"peer pause stays", paused_peer, "completed", std::nullopt, "paused_peer", "", std::nullopt, true},
      {"network pause refuses yet ends", unstable, "interrupted", "DEVICE_UNREACHABLE", "interrupted",
       "DEVICE_UNREACHABLE", std::nullopt, false},
      {"active cancelled", TransferState::active(), "cancelled", std::nullopt, "cancelled", "USER_CANCELLED",
       T(K::CancelledByLocal), false},
      {"active interrupted", TransferState::active(), "interrupted", "STALL_TIMEOUT", "interrupted", "STALL_TIMEOUT",
       T(K::SessionDropped), false},
      {"pending completed", TransferState::pending(), "completed", "IGNORED", "completed", "", T(K::Completed), false},
      {"other text fails", TransferState::active(), "cancelled_by_peer", std::nullopt, "failed", "", T(K::Failed),
       false},
      {"case matters", TransferState::active(), "Completed", "X_CODE", "failed", "X_CODE", T(K::Failed), false},
      {"no context interrupted", std::nullopt, "interrupted", std::nullopt, "interrupted", "SESSION_DROPPED",
       std::nullopt, false},
      {"no context cancelled", std::nullopt, "cancelled", std::nullopt, "cancelled", "USER_CANCELLED", std::nullopt,
       false},
      {"no context other", std::nullopt, "whatever", std::nullopt, "failed", "", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "t" + std::to_string(n++);
    add_transfer(task);
    std::shared_ptr<TransferCtx> ctx;
    if (c.ctx) ctx = add_ctx(task, *c.ctx);
    drain_events();
    test::LogCapture log;

    const core::MessageStatus got =
        run(resolve_terminal_status(task, "msg_" + task, session_, transfer_handles(svc()), c.proposed, c.code));
    EXPECT_EQ(core::message_status_text(got), c.status);
    EXPECT_EQ(status(task), c.status);
    EXPECT_EQ(error_code(task), c.stored_code);

    auto updates = only<service_event::MessageUpdated>(drain_events());
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].update.status, c.status);
    EXPECT_EQ(updates[0].update.session_id, session_);
    EXPECT_EQ(log.count("Transfer ended for task_id=" + task + " status=" + c.status), 1u);
    EXPECT_EQ(log.contains("resolve_terminal_status: ctx already paused"), c.paused_line);

    if (ctx) {
      const TransferState expect_after = c.after ? *c.after : *c.ctx;
      EXPECT_EQ(load_state(*ctx).variant, expect_after.variant);
      if (expect_after.is_terminal()) {
        EXPECT_EQ(load_state(*ctx).terminal_kind, expect_after.terminal_kind);
      }
      // The context stays in the table: removing it is the caller's part.
      EXPECT_EQ(svc().transfer_ctxs()->get(task), ctx);
    } else {
      EXPECT_EQ(svc().transfer_ctxs()->get(task), nullptr);
    }
  }
}

TEST_F(TerminalStatus, KindAndOutcomeTables) {
  using K = TerminalKind;
  const std::pair<K, const char*> kinds[] = {
      {K::Completed, "completed"},
      {K::CancelledByLocal, "cancelled"},
      {K::CancelledByPeer, "cancelled_by_peer"},
      {K::Rejected, "rejected"},
      {K::SessionDropped, "interrupted"},
      {K::Failed, "failed"},
      {K::PauseTimeout, "interrupted"},
      {K::NetworkUnstableTimeout, "interrupted"},
  };
  for (const auto& [k, s] : kinds) EXPECT_EQ(core::message_status_text(terminal_kind_status(k)), s) << s;
  EXPECT_EQ(terminal_kind_for_outcome("completed"), K::Completed);
  EXPECT_EQ(terminal_kind_for_outcome("cancelled"), K::CancelledByLocal);
  EXPECT_EQ(terminal_kind_for_outcome("interrupted"), K::SessionDropped);
  for (const char* other : {"rejected", "failed", "cancelled_by_peer", "", "Interrupted"}) {
    EXPECT_EQ(terminal_kind_for_outcome(other), K::Failed) << other;
  }
}

}  // namespace
}  // namespace vantorile::service
