// Ending transfers that cannot go on: session loss, a peer's cancel or recall, a stalled or
// slot-less received file, and the cascade over a folder's children.

#include "service/control/receive_cancels.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/files/resume_manifest.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/incoming/file_receive.hpp"
#include "tests/service/incoming/recv_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

using service::TerminalKind;
using service::TransferState;
using V = TransferState::Variant;

class RecvCancel : public RecvFixture {};

TEST_F(RecvCancel, SessionLossStopsLiveTransfersAndKeepsPausedOnes) {
  auto incoming = add_recv_file("task_in", "sess_1");
  auto running_send = add_send("task_out", "sess_1", true);
  auto offer = add_send("task_offer", "sess_1", false);
  auto paused = add_recv_file("task_paused", "sess_1");
  ASSERT_TRUE(service::try_pause_local(*paused, core::PauseReason::ScreenLocked));

  auto unstable = add_recv_file("task_unstable", "sess_1");
  ASSERT_TRUE(service::try_pause_network_unstable(*unstable, core::PauseReason::NetworkUnstable));
  auto other = add_recv_file("task_other", "sess_2");
  (void)admission_woken();

  LogCapture log;
  run(service::cancel_session_transfers(svc.service, "sess_1"));

  // The received file: interrupted with SESSION_DROPPED and forgotten.
  EXPECT_EQ(service::load_state(*incoming), TransferState::terminal(TerminalKind::SessionDropped));
  EXPECT_TRUE(incoming->is_cancelled());
  EXPECT_EQ(s().transfer_ctxs()->get("task_in"), nullptr);
  EXPECT_EQ(status("msg_task_in"), "interrupted");
  EXPECT_EQ(error_code("msg_task_in"), "SESSION_DROPPED");
  // The running send: cancelled, left for its send loop, no status written.
  EXPECT_TRUE(running_send->is_cancelled());
  EXPECT_EQ(s().transfer_ctxs()->get("task_out"), running_send);
  EXPECT_EQ(status("msg_task_out"), "transferring");
  // The offer: cancelled and removed without a status.
  EXPECT_TRUE(offer->is_cancelled());
  EXPECT_EQ(s().transfer_ctxs()->get("task_offer"), nullptr);
  EXPECT_EQ(status("msg_task_offer"), "pending_accept");
  // Paused by the user: untouched.
  EXPECT_EQ(service::load_state(*paused).variant, V::PausedLocal);
  EXPECT_FALSE(paused->is_cancelled());
  EXPECT_EQ(s().transfer_ctxs()->get("task_paused"), paused);
  EXPECT_EQ(status("msg_task_paused"), "transferring");
  // Paused for network trouble: keeps its state and token but leaves the table.
  EXPECT_EQ(service::load_state(*unstable).variant, V::PausedNetworkUnstable);
  EXPECT_FALSE(unstable->is_cancelled());
  EXPECT_EQ(s().transfer_ctxs()->get("task_unstable"), nullptr);
  // Another session: untouched.
  EXPECT_FALSE(other->is_cancelled());
  EXPECT_EQ(s().transfer_ctxs()->get("task_other"), other);

  EXPECT_TRUE(log.contains("Cancelled 5 in-flight transfer(s) on disconnected session sess_1"));
  EXPECT_EQ(log.count("cancel fired (caller=cancel_session_transfers session disconnect) diag_tag=CANCEL_FIRED "
                      "reason=session_dropped_cancel_all"),
            3u);
  EXPECT_TRUE(log.contains("task_id=task_in session_id=sess_1"));
  EXPECT_TRUE(admission_woken());
}

TEST_F(RecvCancel, SessionLossWithoutTransfersDoesNothing) {
  add_recv_file("task_other", "sess_2");
  (void)admission_woken();
  LogCapture log;
  run(service::cancel_session_transfers(svc.service, "sess_1"));
  EXPECT_FALSE(log.contains("in-flight transfer(s)"));
  EXPECT_FALSE(admission_woken());
}

TEST_F(RecvCancel, InterruptionOfAReceivedFileByItsKind) {
  // A single file: interrupted with the code, the window told by that status alone (a cancel
  // response would turn the card into the peer's cancel), the context gone.
  {
    auto ctx = add_recv_file("task_single", "sess_1");
    (void)drain_events();
    LogCapture log;
    run(service::mark_recv_task_interrupted_with_code(svc.service, service::recv_file_ctx_from_transfer(*ctx),
                                                      "STALL_TIMEOUT"));
    EXPECT_EQ(service::load_state(*ctx), TransferState::terminal(TerminalKind::SessionDropped));
    EXPECT_TRUE(ctx->is_cancelled());
    EXPECT_EQ(s().transfer_ctxs()->get("task_single"), nullptr);
    EXPECT_EQ(status("msg_task_single"), "interrupted");
    EXPECT_EQ(error_code("msg_task_single"), "STALL_TIMEOUT");
    std::vector<std::string> statuses;
    std::size_t responses = 0;
    for (const auto& e : drain_events()) {
      if (const auto* u = std::get_if<service::service_event::MessageUpdated>(&e)) statuses.push_back(u->update.status);
      if (std::holds_alternative<service::service_event::FileResponse>(e)) ++responses;
    }
    EXPECT_EQ(statuses, std::vector<std::string>{"interrupted"});
    EXPECT_EQ(responses, 0u);
    EXPECT_TRUE(
        log.contains("cancel fired (caller=mark_recv_task_interrupted_with_code) diag_tag=CANCEL_FIRED "
                     "reason=mark_recv_task_interrupted:STALL_TIMEOUT task_id=task_single"));
  }
  // A paused file: nothing changes, no record.
  {
    auto ctx = add_recv_file("task_paused", "sess_1");
    ASSERT_TRUE(service::try_pause_peer(*ctx, core::PauseReason::SystemSleep));
    auto target = service::recv_file_ctx_from_transfer(*ctx);
    LogCapture log;
    run(service::mark_recv_task_interrupted_with_code(svc.service, target, "STALL_TIMEOUT"));
    EXPECT_EQ(service::load_state(*ctx).variant, V::PausedPeer);
    EXPECT_FALSE(ctx->is_cancelled());
    EXPECT_EQ(s().transfer_ctxs()->get("task_paused"), ctx);
    EXPECT_EQ(status("msg_task_paused"), "transferring");
    EXPECT_FALSE(log.contains("cancel fired"));
  }
  // The only child of a folder: no status of its own; the folder's roll-up closes the folder.
  {
    auto folder = add_recv_folder("task_folder", "sess_1", {"task_child"});
    auto child = s().transfer_ctxs()->get("task_child");
    ASSERT_NE(child, nullptr);
    run(service::mark_recv_task_interrupted_with_code(svc.service, service::recv_file_ctx_from_transfer(*child),
                                                      "SESSION_DROPPED"));
    EXPECT_TRUE(child->is_cancelled());
    EXPECT_EQ(s().transfer_ctxs()->get("task_child"), nullptr);
    EXPECT_EQ(service::load_state(*folder), TransferState::terminal(TerminalKind::Completed));
    EXPECT_EQ(status("task_folder_msg"), "interrupted");
    EXPECT_EQ(error_code("task_folder_msg"), "FOLDER_CHILD_FAILED");
  }
}

TEST_F(RecvCancel, FolderChildrenTearDownStopsPresentOnesAndForgetsAllIds) {
  auto folder = add_recv_folder("task_f", "sess_1", {"c1", "c2"});
  auto c1 = s().transfer_ctxs()->get("c1");
  auto c2 = s().transfer_ctxs()->get("c2");
  ASSERT_TRUE(service::try_pause_local(*c2, core::PauseReason::ScreenLocked));
  const auto p1 = c1->incoming_file()->partial_path;
  const auto m1 = c1->incoming_file()->manifest_path;
  const auto p2 = c2->incoming_file()->partial_path;
  LogCapture log;
  run(service::tear_down_folder_children({"c1", "c2", "c_absent"}, s().transfer_ctxs(), TerminalKind::Failed,
                                         *s().blocking_pool()));
  EXPECT_EQ(service::load_state(*c1), TransferState::terminal(TerminalKind::Failed));
  EXPECT_TRUE(c1->is_cancelled());
  // A paused child keeps its state but is stopped all the same.
  EXPECT_EQ(service::load_state(*c2).variant, V::PausedLocal);
  EXPECT_TRUE(c2->is_cancelled());
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_FALSE(fs::exists(m1));
  EXPECT_FALSE(fs::exists(p2));
  EXPECT_EQ(s().transfer_ctxs()->get("c1"), nullptr);
  EXPECT_EQ(s().transfer_ctxs()->get("c2"), nullptr);
  EXPECT_EQ(s().transfer_ctxs()->get("task_f"), folder);  // the folder itself is not a child
  EXPECT_EQ(log.count("cancel fired (caller=tear_down_folder_children sibling cascade) diag_tag=CANCEL_FIRED "
                      "reason=folder_child_tear_down"),
            2u);
}

TEST_F(RecvCancel, FatalLocalFailureOfAChildEndsTheWholeFolder) {
  auto folder = add_recv_folder("task_f", "sess_1", {"c1", "c2", "c3"});
  auto c1 = s().transfer_ctxs()->get("c1");
  auto c2 = s().transfer_ctxs()->get("c2");
  auto c3 = s().transfer_ctxs()->get("c3");
  const auto p2 = c2->incoming_file()->partial_path;
  LogCapture log;
  run(service::abort_recv_task_fatal_local(svc.service, service::recv_file_ctx_from_transfer(*c1), "DISK_FULL"));
  for (const auto& c : {c1, c2, c3}) {
    SCOPED_TRACE(c->task_id);
    EXPECT_TRUE(c->is_cancelled());
    EXPECT_EQ(service::load_state(*c), TransferState::terminal(TerminalKind::Failed));
    EXPECT_EQ(s().transfer_ctxs()->get(c->task_id), nullptr);
  }
  EXPECT_FALSE(fs::exists(p2));
  EXPECT_EQ(service::load_state(*folder), TransferState::terminal(TerminalKind::Failed));
  EXPECT_EQ(s().transfer_ctxs()->get("task_f"), nullptr);
  EXPECT_EQ(status("task_f_msg"), "failed");
  EXPECT_EQ(error_code("task_f_msg"), "DISK_FULL");
  EXPECT_EQ(log.count("reason=folder_child_tear_down"), 2u);  // the siblings, not the failed child
}

TEST_F(RecvCancel, PeerCancelOfLiveTransfers) {
  auto folder = add_recv_folder("task_folder", "sess_1", {"fc1", "fc2"});
  const fs::path root = folder->incoming_folder()->root_path;
  auto file = add_recv_file("task_file", "sess_1");
  const auto partial = file->incoming_file()->partial_path;
  auto running_send = add_send("task_out", "sess_1", true);
  auto offer = add_send("task_offer", "sess_1", false);
  auto paused = add_recv_file("task_paused", "sess_1");
  const auto paused_partial = paused->incoming_file()->partial_path;
  ASSERT_TRUE(service::try_pause_local(*paused, core::PauseReason::ScreenLocked));
  ASSERT_TRUE(s().store()->insert_pause_metadata("msg_task_paused", 5, "screen_locked").has_value());

  // Another session's peer names them all (and nothing, with an empty id): nothing moves.
  for (const std::string task : {"task_folder", "task_file", "task_out", "task_offer", "task_paused", ""}) {
    run(service::handle_peer_cancel_with_status(svc.service, task, core::MessageStatus::CancelledByPeer, "sess_2"));
  }
  for (const auto& c : {folder, file, running_send, offer, paused}) {
    SCOPED_TRACE(c->task_id);
    EXPECT_FALSE(c->is_cancelled());
    EXPECT_EQ(s().transfer_ctxs()->get(c->task_id), c);
  }
  EXPECT_TRUE(fs::exists(root));
  EXPECT_TRUE(fs::exists(partial));

  // Another session's peer names them all (and nothing, with an empty id): nothing moves.
  for (const std::string task : {"task_folder", "task_file", "task_out", "task_offer", "task_paused", ""}) {
    run(service::handle_peer_cancel_with_status(svc.service, task, core::MessageStatus::CancelledByPeer, "sess_2"));
  }
  for (const auto& c : {folder, file, running_send, offer, paused}) {
    SCOPED_TRACE(c->task_id);
    EXPECT_FALSE(c->is_cancelled());
    EXPECT_EQ(s().transfer_ctxs()->get(c->task_id), c);
  }
  EXPECT_TRUE(fs::exists(root));
  EXPECT_TRUE(fs::exists(partial));

  for (const std::string task : {"task_folder", "task_file", "task_out", "task_offer", "task_paused"}) {
    run(service::handle_peer_cancel_with_status(svc.service, task, core::MessageStatus::CancelledByPeer, "sess_1"));
  }

  // The folder: stopped, its children torn down, its root directory gone with everything in it.
  EXPECT_EQ(service::load_state(*folder), TransferState::terminal(TerminalKind::CancelledByPeer));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(s().transfer_ctxs()->get("task_folder"), nullptr);
  EXPECT_EQ(s().transfer_ctxs()->get("fc1"), nullptr);
  // The file: stopped, partial deleted, gone; its own loops write the status.
  EXPECT_TRUE(file->is_cancelled());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(s().transfer_ctxs()->get("task_file"), nullptr);
  EXPECT_EQ(status("msg_task_file"), "transferring");
  // A running send stays for its loop; an offer is dropped.
  EXPECT_EQ(service::load_state(*running_send), TransferState::terminal(TerminalKind::CancelledByPeer));
  EXPECT_EQ(s().transfer_ctxs()->get("task_out"), running_send);
  EXPECT_TRUE(offer->is_cancelled());
  EXPECT_EQ(s().transfer_ctxs()->get("task_offer"), nullptr);
  // Paused: ended all the same (the peer gave it up, no resume will come), its partial and its
  // pause record gone.
  EXPECT_EQ(service::load_state(*paused), TransferState::terminal(TerminalKind::CancelledByPeer));
  EXPECT_TRUE(paused->is_cancelled());
  EXPECT_EQ(s().transfer_ctxs()->get("task_paused"), nullptr);
  EXPECT_FALSE(fs::exists(paused_partial));
  EXPECT_TRUE(s().store()->list_pause_metadata()->empty());
}

TEST_F(RecvCancel, PeerCancelWithoutContextSettlesOnlyUnansweredOffers) {
  struct Row {
    std::string id;
    std::string type;
    std::string status;
    std::string expected;
  };
  const std::vector<Row> rows{
      {"m_received", "file", "received", "cancelled_by_peer"},
      {"m_pending", "file", "pending_accept", "cancelled_by_peer"},
      {"m_completed", "file", "completed", "completed"},
      {"m_text", "text", "received", "received"},
  };
  for (const auto& r : rows) add_message(r.id, "sess_1", r.status, nlohmann::json{{"task_id", "task_gone"}}, r.type);
  add_message("m_other_task", "sess_1", "received", nlohmann::json{{"task_id", "task_other"}});
  (void)admission_woken();

  add_message("m_elsewhere", "sess_2", "received", nlohmann::json{{"task_id", "task_gone"}});
  add_message("m_prefix", "sess_1", "received", nlohmann::json{{"task_id", "task_gone_2"}});
  run(service::handle_peer_cancel_with_status(svc.service, "", core::MessageStatus::CancelledByPeer, "sess_1"));
  for (const auto& r : rows) EXPECT_EQ(status(r.id), r.status) << "an empty id names nothing: " << r.id;

  run(service::handle_peer_cancel_with_status(svc.service, "task_gone", core::MessageStatus::CancelledByPeer,
                                              "sess_1"));
  EXPECT_EQ(status("m_elsewhere"), "received");  // another session's offer with the same id
  EXPECT_EQ(status("m_prefix"), "received");     // ids compare exactly, not as substrings
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(status(r.id), r.expected);
  }
  EXPECT_EQ(error_code("m_received"), "");
  EXPECT_EQ(status("m_other_task"), "received");
  EXPECT_TRUE(admission_woken());

  // A recall writes the status it was given.
  add_message("m_recalled", "sess_1", "received", nlohmann::json{{"task_id", "task_recalled"}});
  run(service::handle_peer_cancel_with_status(svc.service, "task_recalled", core::MessageStatus::Cancelled, "sess_1"));
  EXPECT_EQ(status("m_recalled"), "cancelled");
}

// A folder kept after a roll-up with failures is over: a cancel arriving from the peer later
// leaves the files received completely where they are.
TEST_F(RecvCancel, LatePeerCancelKeepsWhatWasReceivedCompletely) {
  auto folder = add_recv_folder("task_done", "sess_1", {"dc1"});
  const fs::path root = folder->incoming_folder()->root_path;
  const fs::path received = root / "sub" / "kept.bin";
  touch(received);
  ASSERT_TRUE(service::enter_terminal(*folder, TerminalKind::Completed));
  s().transfer_ctxs()->remove("dc1");
  auto file = add_recv_file("task_file_done", "sess_1");
  const fs::path partial = file->incoming_file()->partial_path;
  ASSERT_TRUE(service::enter_terminal(*file, TerminalKind::Completed));

  for (const std::string task : {"task_done", "task_file_done"}) {
    run(service::handle_peer_cancel_with_status(svc.service, task, core::MessageStatus::CancelledByPeer, "sess_1"));
  }
  EXPECT_TRUE(fs::exists(received));
  EXPECT_TRUE(fs::exists(root));
  EXPECT_TRUE(fs::exists(partial));  // the finaliser owns what is left of a finished file
  EXPECT_EQ(service::load_state(*folder), TransferState::terminal(TerminalKind::Completed));
  EXPECT_EQ(s().transfer_ctxs()->get("task_done"), nullptr);
  EXPECT_EQ(s().transfer_ctxs()->get("task_file_done"), nullptr);
}

// The sender's slots may close before its cancel arrives, so the file has already ended
// interrupted here, its partial kept for a resume. The cancel gives that up: the partial and its
// manifest go, those of other tasks stay, and another session's cancel removes nothing.
TEST_F(RecvCancel, SendersCancelAfterAnInterruptionRemovesThePartialKeptForAResume) {
  const fs::path recv = s().get_receive_dir();
  auto make = [&](const std::string& task, const std::string& name) {
    const fs::path partial = recv / (name + ".downloading");
    touch(partial);
    ASSERT_TRUE(
        core::create_resume_manifest(fs::path(partial.string() + ".manifest"), task, name, 4096, 1024, 1).has_value());
    add_message("msg_" + task, "sess_1", "interrupted", nlohmann::json{{"task_id", task}});
  };
  make("task_gone", "gone.bin");
  make("task_kept", "kept.bin");
  const auto exists = [&](const std::string& name) { return fs::exists(recv / name); };

  run(service::handle_peer_cancel_with_status(svc.service, "task_gone", core::MessageStatus::CancelledByPeer,
                                              "sess_2"));
  EXPECT_TRUE(exists("gone.bin.downloading"));
  EXPECT_TRUE(exists("gone.bin.downloading.manifest"));

  run(service::handle_peer_cancel_with_status(svc.service, "task_gone", core::MessageStatus::CancelledByPeer,
                                              "sess_1"));
  EXPECT_FALSE(exists("gone.bin.downloading"));
  EXPECT_FALSE(exists("gone.bin.downloading.manifest"));
  EXPECT_TRUE(exists("kept.bin.downloading"));
  EXPECT_TRUE(exists("kept.bin.downloading.manifest"));
  // The status is the bridge's to write; this step only clears the disk.
  EXPECT_EQ(status("msg_task_gone"), "interrupted");
}

// The same cancel while this side is still marking the file interrupted (ended, context not yet
// dropped): the partial kept for a resume goes as well. Only the sender's cancel gives it up; a
// file that completed keeps what the finaliser owns.
TEST_F(RecvCancel, SendersCancelDuringAnInterruptionRemovesThePartialKeptForAResume) {
  struct Case {
    const char* task;
    TerminalKind ended;
    core::MessageStatus status;
    bool removed;
  };
  const Case cases[] = {
      {"task_cut", TerminalKind::SessionDropped, core::MessageStatus::CancelledByPeer, true},
      {"task_stalled", TerminalKind::SessionDropped, core::MessageStatus::Interrupted, false},
      {"task_done", TerminalKind::Completed, core::MessageStatus::CancelledByPeer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    auto ctx = add_recv_file(c.task, "sess_1");
    const fs::path partial = ctx->incoming_file()->partial_path;
    const fs::path manifest = ctx->incoming_file()->manifest_path;
    run(service::record_accepted_offer(s(), "sess_1", "device_peer", c.task, std::nullopt));
    ASSERT_TRUE(service::enter_terminal(*ctx, c.ended));
    run(service::handle_peer_cancel_with_status(svc.service, c.task, c.status, "sess_1"));
    EXPECT_EQ(fs::exists(partial), !c.removed);
    EXPECT_EQ(fs::exists(manifest), !c.removed);
    const bool still_accepted = run([this, task = std::string(c.task)]() -> asio::awaitable<bool> {
      auto g = co_await s().accepted_offers()->lock();
      co_return g->contains(task);
    }());
    EXPECT_EQ(still_accepted, !c.removed);
    EXPECT_EQ(s().transfer_ctxs()->get(c.task), nullptr);
    EXPECT_EQ(service::load_state(*ctx), TransferState::terminal(c.ended));
  }
}

// A cancel that comes while a slot prepares the accepted file (no context yet) waits for the
// preparation and ends the context it adds: no live transfer and no partial file stay behind.
TEST_F(RecvCancel, CancelDuringAPreparationEndsTheFileItAdds) {
  using Cancel = std::function<asio::awaitable<void>(service::AppServicePtr, std::string)>;
  const struct {
    const char* task;
    Cancel cancel;
  } cases[] = {
      {"task_peer",
       [](service::AppServicePtr s, std::string task) {
         return service::handle_peer_cancel_with_status(std::move(s), std::move(task),
                                                        core::MessageStatus::CancelledByPeer, "sess_1");
       }},
      {"task_local",
       [](service::AppServicePtr s, std::string task) {
         return service::cancel_transfer(std::move(s), std::move(task), "sess_1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    run(service::record_accepted_offer(s(), "sess_1", "device_peer", c.task, std::nullopt));
    // The slot's preparation holds the task's lock until its context is in the table.
    const auto lock = service::recv_prepare_lock(&s(), c.task);
    auto preparing = lock->try_lock();
    ASSERT_TRUE(preparing.has_value());
    auto cancelled = asio::co_spawn(threads.executor(), c.cancel(svc.service, c.task), asio::use_future);
    EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto ctx = add_recv_file(c.task, "sess_1");
    const fs::path partial = ctx->incoming_file()->partial_path;
    preparing->unlock();
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    cancelled.get();
    EXPECT_TRUE(ctx->is_cancelled());
    EXPECT_TRUE(service::load_state(*ctx).is_terminal());
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(s().transfer_ctxs()->get(c.task), nullptr);
    const bool still_accepted = run([this, task = std::string(c.task)]() -> asio::awaitable<bool> {
      auto g = co_await s().accepted_offers()->lock();
      co_return g->contains(task);
    }());
    EXPECT_FALSE(still_accepted);
  }
}

}  // namespace
}  // namespace vantorile::test
