// Recall and deletion between two real instances on loopback: what the peer's copy becomes, what
// the peer hears, and that no transfer is left running for a message that is gone.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/envelope.hpp"
#include "service/app/settings.hpp"
#include "service/control/offer_answer.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/apps/desktop/commands/peers_fixture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::desktop::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::AppService;

// Connects two services, alpha (a) and beta (b), and runs commands on one while watching the
// stored rows, transfers and window events of both. A test first calls connect(), which fills in
// the two session ids, then creates a message with send_text, send_accepted or running_transfer,
// and then recalls or deletes it. The caller's own row is checked as soon as the command answers,
// whereas the peer's row is waited for because the change travels over the connection. Each side
// has to be addressed with its own session id: sid_ for alpha, bsid_ for beta.
class MessagePeers : public testing::Peers {
 protected:
  // The receive pools are dropped while the services still exist, so this has to come before the
  // base class tears them down. A service may be null if the test stopped before starting it.
  void TearDown() override {
    if (two_.a.service) service::drop_recv_pools(*two_.a.service);
    if (two_.b.service) service::drop_recv_pools(*two_.b.service);
    Peers::TearDown();
  }

  // Both started with their bridges and connected; each side names the session with its own id.
  void connect() {
    start({}, true);
    // Set on both sides before any transfer begins, so every transfer in these tests runs with the
    // same chunk setting.
    for (auto* s : {&a(), &b()}) ASSERT_TRUE(s->set_setting(service::settings_key::kChunkSizeMb, "1").has_value());
    auto connected = two_.threads.run(a().connect_to_device(test::loopback_peer(b(), "beta")));
    ASSERT_TRUE(connected.has_value()) << connected.error().display();
    sid_ = *connected;
    // Connecting returns alpha's id only, so beta's is looked up by alpha's device id. Until
    // alpha's row names its peer and beta has a row at all, the probe returns false and bsid_
    // stays unset.
    ASSERT_TRUE(test::wait_until([&] {
      auto ra = a().store()->get_session_record(sid_);
      auto rb = b().store()->latest_session_id_for_peer(a().device_identity().device_id);
      if (!(ra && *ra && !(*ra)->peer_device_id.empty() && rb && *rb)) return false;
      bsid_ = **rb;
      return true;
    }));
    // The stored row alone does not prove a live session. Answering an offer and closing the
    // connection both work on beta's live one.
    ASSERT_TRUE(
        test::wait_until([&] { return two_.threads.run(b().session_manager()->get_session(bsid_)) != nullptr; }));
  }

  AppService& a() { return *two_.a.service; }
  AppService& b() { return *two_.b.service; }

  static std::optional<core::MessageRecord> row(AppService& s, const std::string& id) {
    const std::vector<std::string> ids{id};
    auto rows = s.store()->get_messages_by_ids(ids);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  // The "<missing>" text equals no real status, so waits keep polling until the row appears and
  // failures show that it was absent.
  static std::string status(AppService& s, const std::string& id) {
    auto m = row(s, id);
    return m ? m->status : "<missing>";
  }
  static bool wait_status(AppService& s, const std::string& id, const std::string& want,
                          std::chrono::milliseconds limit = 20s) {
    return test::wait_until([&] { return status(s, id) == want; }, limit);
  }
  // Keeps two cases apart: "<missing>" when the conversation cannot be read, and an empty optional
  // when it exists without a preview, as after its only message is deleted.
  static std::optional<std::string> preview(AppService& s, const std::string& session_id) {
    auto r = s.store()->get_session_record(session_id);
    if (!r || !*r) return "<missing>";
    return (*r)->last_message_preview;
  }

  // An outgoing text from alpha, stored on both sides under the same id.
  void send_text(const std::string& id, const std::string& text) {
    const nlohmann::json payload{{"text", text}};
    core::MessageRecord m{id, sid_, "text", payload.dump(), "sent", core::now_rfc3339(), "outgoing"};
    ASSERT_TRUE(a().store()->insert_message(test::new_message(m)));
    ASSERT_TRUE(a().store()->refresh_session_preview(sid_));
    // Reuses the id, time and payload of alpha's stored row, so that a later recall by id finds
    // the matching copy on beta.
    core::MessageEnvelope env{id, sid_, core::MessageType::Text, m.created_at, payload};
    // The lambda captures nothing and takes its arguments by value: a coroutine keeps its
    // parameters in its own frame, while captures would live only as long as the lambda object.
    auto sent = two_.threads.run([](std::shared_ptr<core::SessionManager> mgr, std::string s,
                                    core::MessageEnvelope e) -> asio::awaitable<core::VoidResult> {
      auto h = co_await mgr->get_session(s);
      if (!h) co_return core::fail(core::CoreError::session_not_ready());
      // The guard is held across the send, so nothing else that takes this lock can use the
      // session halfway through.
      auto g = co_await h->lock();
      co_return co_await mgr->send_envelope(*g, e);
    }(a().session_manager(), sid_, env));
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    // Returns only once beta has stored the message, so tests may inspect the peer's copy straight
    // away.
    ASSERT_TRUE(wait_status(b(), id, "received"));
  }

  // Offers a file from alpha and has beta accept it.
  service::SendResult send_accepted(const fs::path& path) {
    auto r = two_.threads.run(service::send_file(two_.a.service, sid_, path.string()));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // ASSERT cannot be used in a function that returns a value, so a failed send is recorded above
    // and an empty result is returned.
    if (!r) return {};
    // The offer must be stored on beta before beta can accept it by its task id.
    EXPECT_TRUE(wait_status(b(), r->message_id, "received"));
    auto accepted = two_.threads.run(service::respond_to_file(two_.b.service, bsid_, r->task_id, true, std::nullopt));
    EXPECT_TRUE(accepted.has_value()) << accepted.error().display();
    return *r;
  }
  // A long file that takes no room on the sender (a hole), running on both sides.
  service::SendResult running_transfer(const std::string& name) {
    const fs::path path = src_.path() / name;
    { std::ofstream out(path, std::ios::binary); }
    // The size is 64 GiB, long enough for the transfer to be still running when the command
    // arrives. The ull suffix matters, as the product does not fit in 32 bits.
    fs::resize_file(path, 64ull * 1024 * 1024 * 1024);
    auto o = send_accepted(path);
    // Waits for both ends: alpha's row must say "sending" and beta must hold a transfer context,
    // otherwise the command might hit a transfer that runs on one side only.
    EXPECT_TRUE(wait_status(a(), o.message_id, "sending")) << status(a(), o.message_id);
    EXPECT_TRUE(test::wait_until([&] { return b().transfer_ctxs()->get(o.task_id) != nullptr; }));
    return o;
  }
  bool no_partial_left() { return partial_files().empty(); }
  // Lists the unfinished downloads by name for failure messages. The error_code overloads keep the
  // scan from throwing while files vanish under it; on an error it returns what was gathered so
  // far.
  std::string partial_files() {
    std::string out;
    std::error_code ec;
    for (fs::directory_iterator it(b().get_receive_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().string().find(".downloading") != std::string::npos) out += it->path().filename().string() + " ";
    }
    return out;
  }
  static bool saw_update(const test::UiEventLog& log, const std::string& id, const std::string& st,
                         const std::string& payload) {
    // Id, status and payload must match within one event; matches spread over several events do
    // not count.
    for (const auto& u : log.of<service::ui_event::MessageUpdated>()) {
      if (u.update.message_id == id && u.update.status == st && u.update.payload == payload) return true;
    }
    return false;
  }

  static std::string recall(State& s, const std::string& id) {
    return answer(s, "recall_message", {{"messageId", id}});
  }

  std::string sid_;   // alpha's id of the session
  std::string bsid_;  // beta's id of the same session
  test::ScratchFolder src_;
};

TEST_F(MessagePeers, TextRecallReachesThePeersCopy) {
  connect();
  send_text("msg_t1", "this one stays");
  send_text("msg_t2", "take this back");

  // Only the sender recalls, and only what exists.
  EXPECT_EQ(recall(b_, "msg_t1"), "<error> only outgoing messages can be recalled");
  EXPECT_EQ(recall(a_, "msg_nope"), "<error> message not found");
  EXPECT_EQ(status(b(), "msg_t1"), "received");
  EXPECT_EQ(row(b(), "msg_t1")->payload, R"({"text":"this one stays"})");

  // Alpha's row is already changed when the command answers, so it is read without waiting; only
  // beta's side needs the polling below.
  EXPECT_EQ(recall(a_, "msg_t2"), "null");
  const std::string recalled = R"({"original_type":"text","recalled":true})";
  EXPECT_EQ(status(a(), "msg_t2"), "recalled");
  EXPECT_EQ(row(a(), "msg_t2")->payload, recalled);
  // The wording depends on the side: here "you recalled a message", on beta further down "the
  // other side recalled a message".
  EXPECT_EQ(preview(a(), sid_), "你撤回了一条消息");
  ASSERT_TRUE(wait_status(b(), "msg_t2", "recalled"));
  EXPECT_EQ(row(b(), "msg_t2")->payload, recalled);
  EXPECT_EQ(row(b(), "msg_t2")->msg_type, "text");
  EXPECT_TRUE(test::wait_until([&] { return saw_update(*two_.b.ui, "msg_t2", "recalled", recalled); }));
  EXPECT_EQ(preview(b(), bsid_), "对方撤回了一条消息");
  // The other message is untouched on both sides.
  EXPECT_EQ(row(b(), "msg_t1")->payload, R"({"text":"this one stays"})");
  EXPECT_EQ(row(a(), "msg_t1")->status, "sent");

  // Recalled again: the same payload, sent again.
  EXPECT_EQ(recall(a_, "msg_t2"), "null");
  EXPECT_EQ(row(a(), "msg_t2")->payload, recalled);
}

TEST_F(MessagePeers, RecallWithThePeerGoneLeavesTheMessage) {
  connect();
  send_text("msg_t1", "still here");
  // Beta's end of the connection closes: alpha's session ends.
  two_.threads.run([](std::shared_ptr<core::SessionManager> mgr, std::string id) -> asio::awaitable<void> {
    if (auto handle = co_await mgr->get_session(id)) (co_await handle->lock())->write_half.close();
  }(b().session_manager(), bsid_));
  // Alpha notices the close a little later. Without this wait the recall could still find a
  // session and go through.
  ASSERT_TRUE(test::wait_until([&] { return two_.threads.run(a().session_manager()->get_session(sid_)) == nullptr; }));
  EXPECT_EQ(recall(a_, "msg_t1"), "<error> Session not ready");
  EXPECT_EQ(status(a(), "msg_t1"), "sent");
  EXPECT_EQ(row(a(), "msg_t1")->payload, R"({"text":"still here"})");
  EXPECT_EQ(preview(a(), sid_), "still here");
}

TEST_F(MessagePeers, RecallDuringAFileTransferStopsItAndEndsRecalled) {
  connect();
  // Subscribed before the transfer starts, so that the order of everything beta receives can be
  // checked at the end.
  auto heard = b().session_manager()->subscribe_session_events();
  const auto o = running_transfer("long.bin");

  EXPECT_EQ(recall(a_, o.message_id), "null");
  const std::string recalled = R"({"original_type":"file","recalled":true})";
  EXPECT_EQ(status(a(), o.message_id), "recalled");
  EXPECT_EQ(row(a(), o.message_id)->payload, recalled);
  ASSERT_TRUE(wait_status(b(), o.message_id, "recalled"));
  EXPECT_EQ(row(b(), o.message_id)->payload, recalled);
  // Both contexts must be gone before the final look at alpha's row, because a send that is still
  // winding down could yet write its own status there.
  EXPECT_TRUE(test::wait_until([&] { return b().transfer_ctxs()->get(o.task_id) == nullptr; }));
  EXPECT_TRUE(test::wait_until([&] { return a().transfer_ctxs()->get(o.task_id) == nullptr; }));
  EXPECT_TRUE(test::wait_until([&] { return no_partial_left(); }));
  // The send's own end did not overwrite the recall.
  EXPECT_EQ(status(a(), o.message_id), "recalled");
  EXPECT_EQ(row(a(), o.message_id)->payload, recalled);

  // The peer heard the sender's cancel of the transfer before the recall.
  std::vector<std::string> actions;
  // Drains what has queued up without blocking. Beta's row is already marked recalled, so the
  // recall has arrived by now.
  for (auto e = heard.try_receive(); e; e = heard.try_receive()) {
    const auto* m = std::get_if<core::session_event::MessageReceived>(&*e);
    if (!m || m->envelope.type != core::MessageType::System) continue;
    const auto& p = m->envelope.payload;
    const std::string action = p.value("action", "");
    if (action == "recall_message") {
      // The recall carries the message id in its task_id field, not the id of the transfer.
      EXPECT_EQ(p.value("task_id", ""), o.message_id);
      actions.push_back(action);
    } else if (p.value("task_id", "") == o.task_id && (action == "file_cancel" || action == "file_error")) {
      actions.push_back(action + ":" + p.value("code", ""));
    }
  }
  // Exactly one cancel, then the recall. Comparing the whole list also catches a repeated or
  // reversed notice.
  EXPECT_EQ(actions, (std::vector<std::string>{"file_error:OFFER_CANCELLED", "recall_message"}));
}

TEST_F(MessagePeers, ACompletedFileRecallsAsUsual) {
  connect();
  const fs::path path = src_.path() / "done.txt";
  std::ofstream(path) << "finished";
  const auto o = send_accepted(path);
  ASSERT_TRUE(wait_status(a(), o.message_id, "completed"));
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed"));
  // Waits until the finished transfer has let go of its context, so this recall meets no running
  // transfer, unlike in the test before.
  EXPECT_TRUE(test::wait_until([&] { return a().transfer_ctxs()->get(o.task_id) == nullptr; }));

  EXPECT_EQ(recall(a_, o.message_id), "null");
  const std::string recalled = R"({"original_type":"file","recalled":true})";
  EXPECT_EQ(status(a(), o.message_id), "recalled");
  ASSERT_TRUE(wait_status(b(), o.message_id, "recalled"));
  EXPECT_EQ(row(b(), o.message_id)->payload, recalled);
  // The received file itself is the user's: a recall does not delete it.
  EXPECT_TRUE(fs::exists(fs::path(b().get_receive_dir()) / "done.txt"));
}

TEST_F(MessagePeers, DeletionLeavesThePeersCopy) {
  connect();
  send_text("msg_t1", "mine to forget");
  EXPECT_EQ(answer(a_, "delete_message", {{"messageId", "msg_t1"}}), "null");
  EXPECT_FALSE(row(a(), "msg_t1"));
  // It was the only message in the conversation, so the preview becomes empty.
  EXPECT_EQ(preview(a(), sid_), std::nullopt);
  // A later message reaches beta after anything the deletion could have sent.
  send_text("msg_t2", "after");
  EXPECT_EQ(status(b(), "msg_t1"), "received");
  EXPECT_EQ(row(b(), "msg_t1")->payload, R"({"text":"mine to forget"})");
}

TEST_F(MessagePeers, DeletingARunningTransfersMessageCancelsItOnBothSides) {
  connect();
  // Both roles run over the same connection, each with its own file name, so leftovers of the
  // first round cannot be taken for the second.
  for (const bool sender_deletes : {true, false}) {
    SCOPED_TRACE(sender_deletes ? "sender deletes" : "receiver deletes");
    const auto o = running_transfer(sender_deletes ? "long_a.bin" : "long_b.bin");
    AppService& deleter = sender_deletes ? a() : b();
    AppService& other = sender_deletes ? b() : a();
    EXPECT_EQ(answer(sender_deletes ? a_ : b_, "delete_message", {{"messageId", o.message_id}}), "null");
    EXPECT_FALSE(row(deleter, o.message_id));
    EXPECT_TRUE(test::wait_until([&] { return deleter.transfer_ctxs()->get(o.task_id) == nullptr; }));
    // The side that did not delete keeps its row and learns of the cancel through its status.
    EXPECT_TRUE(wait_status(other, o.message_id, "cancelled_by_peer")) << status(other, o.message_id);
    EXPECT_TRUE(test::wait_until([&] { return other.transfer_ctxs()->get(o.task_id) == nullptr; }));
    EXPECT_TRUE(test::wait_until([&] { return no_partial_left(); })) << partial_files();
    // Nothing of the transfer writes the deleted row back.
    EXPECT_FALSE(row(deleter, o.message_id));
  }
}

TEST_F(MessagePeers, MarkReadTellsTheWindowAlsoForADeviceWithoutConversations) {
  // Only started, never connected: the event must come from the command alone, without any
  // conversation or peer.
  start({}, true);
  EXPECT_EQ(answer(a_, "mark_read", {{"peerDeviceId", "device_nobody"}}), "null");
  // The event is waited for because it may reach the window log after the command has answered.
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& u : two_.a.ui->of<service::ui_event::UnreadChanged>()) {
      if (u.device_id == "device_nobody" && u.count == 0) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace vantorile::desktop::commands
