// Refusals of a retry that change nothing: no intent, a transfer still in flight, a source that
// is gone, no live session; and an offer that cannot be written, which puts everything back.

#include "service/control/retry_send.hpp"

#include <fstream>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "core/net/tls_stream.hpp"
#include "core/session/session_manager.hpp"
#include "tests/service/outgoing/outgoing_fixture.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::service::testing {
namespace {

class RetrySend : public OutgoingFixture {
 protected:
  core::VoidResult retry(const std::string& message_id) { return run(retry_send(made_.service, session_, message_id)); }
};

TEST_F(RetrySend, RefusalsLeaveMessageIntentAndContextsAsTheyWere) {
  add_transfer("t_in_flight");
  add_transfer("t_gone");
  add_transfer("t_no_session");
  test::ScratchFolder dir;
  const auto source = dir.path() / "here.bin";
  std::ofstream(source) << "data";
  core::TransferIntent present;
  present.task_id = "t_no_session";
  present.message_id = "msg_t_no_session";
  present.session_id = session_;
  present.source_path = source.string();
  present.file_name = kIntentRowName;
  present.file_size = 4;
  ASSERT_TRUE(db().insert_transfer_intent(present).has_value());
  auto pending = add_ctx("t_in_flight", TransferState::pending());
  auto paused = add_ctx("t_no_session", TransferState::paused_peer(1, core::PauseReason::SystemSleep));

  struct Case {
    const char* message_id;
    core::CoreErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"msg_unknown", core::CoreErrorKind::TaskNotFound, "Task not found: msg_unknown"},
      {"msg_t_in_flight", core::CoreErrorKind::InvalidStateTransition,
       "Invalid state transition: Pending -> Pending(retry)"},
      {"msg_t_gone", core::CoreErrorKind::FileWriteFailed,
       "File write failed: Source path no longer exists: /tmp/none.bin"},
      {"msg_t_no_session", core::CoreErrorKind::SessionNotReady, "Session not ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id);
    auto r = retry(c.message_id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }
  // An Active one is refused the same way.
  ASSERT_TRUE(compare_and_set_state(*pending, TransferState::pending(), TransferState::active()).has_value());
  auto active = retry("msg_t_in_flight");
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().display(), "Invalid state transition: Active -> Pending(retry)");

  for (const auto* t : {"t_in_flight", "t_gone", "t_no_session"}) EXPECT_EQ(status(t), "sending") << t;
  EXPECT_EQ(svc().transfer_ctxs()->get("t_in_flight"), pending);
  EXPECT_EQ(svc().transfer_ctxs()->get("t_no_session"), paused);
  EXPECT_EQ(load_state(*paused).variant, TransferState::Variant::PausedPeer);
  EXPECT_FALSE(paused->is_cancelled());
}

// The session's connection is closed under it: the offer write fails, and the ended transfer it
// would have replaced is back in the table untouched, its message status as it was. A paused
// transfer takes no offer: its retry resumes it in place (the peer takes what comes, whether or
// not it heard the RESUME).
TEST_F(RetrySend, AnOfferThatCannotBeWrittenPutsTheEarlierTransferBack) {
  asio::io_context link_io;
  auto pair = test::make_tls_pair(link_io);
  ASSERT_TRUE(pair->link.ok());
  std::error_code ec;
  pair->link.client->lowest_layer().close(ec);
  auto [read_half, write_half] = core::split_tls_stream(std::move(*pair->link.client), core::TlsSide::Client);
  auto work = asio::make_work_guard(link_io);
  std::thread link_thread([&] { link_io.run(); });
  run([](AppService& s, std::string id, core::TlsWriteHalf half) -> asio::awaitable<void> {
    core::DeviceInfo peer;
    peer.id = "device_peer";
    auto handle = core::make_session_handle(core::Session(id, peer, std::move(half), core::CancellationToken(), 1));
    (*co_await s.session_manager()->session_map().write())[id] = handle;
  }(svc(), session_, write_half));

  add_transfer("t_paused");
  test::ScratchFolder dir;
  const auto source = dir.path() / "here.bin";
  std::ofstream(source) << "data";
  core::TransferIntent intent;
  intent.task_id = "t_paused";
  intent.message_id = "msg_t_paused";
  intent.session_id = session_;
  intent.source_path = source.string();
  intent.file_name = kIntentRowName;
  intent.file_size = 4;
  ASSERT_TRUE(db().insert_transfer_intent(intent).has_value());
  ASSERT_TRUE(db().update_message_status("msg_t_paused", core::MessageStatus::Interrupted).has_value());
  auto ended = add_ctx("t_paused", TransferState::terminal(TerminalKind::SessionDropped));

  auto r = retry("msg_t_paused");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(svc().transfer_ctxs()->get("t_paused"), ended);
  EXPECT_EQ(load_state(*ended), TransferState::terminal(TerminalKind::SessionDropped));
  EXPECT_FALSE(ended->is_cancelled());
  EXPECT_EQ(status("t_paused"), "interrupted");

  // The same task paused instead: resumed, the same context, no offer.
  svc().transfer_ctxs()->remove("t_paused");
  ASSERT_TRUE(db().update_message_status("msg_t_paused", core::MessageStatus::PausedPeer).has_value());
  auto paused = add_ctx("t_paused", TransferState::paused_peer(1, core::PauseReason::SystemSleep));
  auto resumed = retry("msg_t_paused");
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  EXPECT_EQ(svc().transfer_ctxs()->get("t_paused"), paused);
  EXPECT_EQ(load_state(*paused).variant, TransferState::Variant::Active);
  EXPECT_FALSE(paused->is_cancelled());
  EXPECT_EQ(status("t_paused"), "transferring");

  run([](AppService& s) -> asio::awaitable<void> {
    (co_await s.session_manager()->session_map().write())->clear();
  }(svc()));
  work.reset();
  link_io.stop();
  link_thread.join();
}

}  // namespace
}  // namespace vantorile::service::testing
