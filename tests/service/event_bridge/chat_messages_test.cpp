// Chat messages from the peer: what is stored, what the conversation and the window get, and the
// follow-ups of file offers (thumbnails, folder lists, re-sent offers, a manifest that came first).

#include "service/event_bridge/chat_messages.hpp"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/time_text.hpp"
#include "core/db/accepted_folders.hpp"
#include "core/db/database.hpp"
#include "service/control/offer_answer.hpp"
#include "service/event_bridge/offer_intake.hpp"
#include "tests/service/event_bridge/bridge_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::service {
namespace {

using nlohmann::json;
namespace se = core::session_event;

// Messages enter through dispatch, so a test sees the stored row, the conversation and the window
// events of one message together. Follow-ups that run on their own after dispatch have to be
// waited for through the log.
class ChatMessages : public testing::BridgeFixture {
 protected:
  // The peer is made known in both places where it can be looked up: the stored session row and
  // the in-memory map. Tests for an unknown peer, or for one known only to the store, use other
  // session ids.
  void SetUp() override {
    BridgeFixture::SetUp();
    core::SessionRecord row{"sess_1", "device_b", std::nullopt, std::nullopt, false};
    ASSERT_TRUE(svc().store()->upsert_session(row).has_value());
    state->session_peers["sess_1"] = "device_b";
  }

  // The envelope carries the sender's own session id and an old, fixed time. Both differ from the
  // local values, so a test notices if either is stored by mistake.
  void receive(const std::string& session_id, const std::string& id, core::MessageType type, json payload) {
    dispatch_session(se::MessageReceived{session_id, {id, "their_sess", type, "2000-01-01T00:00:00+00:00", payload}});
  }

  // A failed query and an absent row both give nullopt, so a test that expects no row cannot tell
  // the two apart.
  std::optional<core::MessageRecord> row(const std::string& id) {
    const std::vector<std::string> ids{id};
    auto rows = svc().store()->get_messages_by_ids(ids);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }

  std::filesystem::path cache_dir() { return svc().config().data_dir / "thumbnail_cache"; }
};

TEST_F(ChatMessages, EveryTypeIsStoredReceivedPreviewedCountedAndShown) {
  std::string long_text(150, 'x');
  struct Case {
    core::MessageType type;
    json payload;
    std::string preview;
  };
  // The preview depends on the type. Text is cut to 100 characters, so 150 x's become 100, and a
  // missing text gives an empty preview. A file shows its name in brackets, and the other types
  // here share one placeholder.
  const Case cases[] = {
      {core::MessageType::Text, json{{"text", long_text}}, std::string(100, 'x')},
      {core::MessageType::Text, json::object(), ""},
      {core::MessageType::File, json{{"task_id", "t_plain"}, {"file_name", "a.txt"}}, "[a.txt]"},
      {core::MessageType::Image, json{{"w", 1}}, "[message]"},
      {core::MessageType::Screenshot, json::object(), "[message]"},
      {core::MessageType::Ack, json::object(), "[message]"},
      {core::MessageType::Error, json{{"code", "X"}}, "[message]"},
  };
  // Serves both as id suffix and as expected unread count. Nothing is marked read between cases,
  // so the third message must report a count of 3.
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    const std::string type(core::message_type_as_str(c.type));
    SCOPED_TRACE(type + " " + c.payload.dump());
    const std::string id = "msg_" + std::to_string(++n);
    // Without clearing, at(0) below would still return the events of the first case.
    t.ui->clear();
    receive("sess_1", id, c.type, c.payload);

    auto stored = row(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->msg_type, type);
    EXPECT_EQ(stored->status, "received");
    EXPECT_EQ(stored->direction, "incoming");
    EXPECT_EQ(stored->session_id, "sess_1");
    // Parsed values are compared, not text, so key order and spacing in the stored JSON do not
    // matter.
    EXPECT_EQ(json::parse(stored->payload), c.payload);
    EXPECT_NE(stored->created_at, "2000-01-01T00:00:00+00:00");  // the time of receipt, not the peer's

    auto conversation = svc().store()->get_session_record("sess_1").value();
    EXPECT_EQ(conversation->last_message_preview, std::optional<std::string>(c.preview));
    EXPECT_EQ(conversation->peer_device_id, "device_b");

    // The order is part of the check: the count goes to the window before the message itself.
    ASSERT_EQ(t.ui->names(), (std::vector<std::string>{"unread-changed", "incoming-message"}));
    const auto unread = t.ui->of<ui_event::UnreadChanged>().at(0);
    EXPECT_EQ(unread.device_id, "device_b");
    EXPECT_EQ(unread.count, n);
    const auto shown = t.ui->of<ui_event::IncomingMessage>().at(0);
    EXPECT_EQ(shown.session_id, "sess_1");
    EXPECT_EQ(shown.device_id, "device_b");
    EXPECT_EQ(shown.message_id, id);
    EXPECT_EQ(shown.msg_type, type);
    // The window gets the same receipt time as the row, so a message does not change its time when
    // it is later loaded from the store.
    EXPECT_EQ(shown.created_at, stored->created_at);
    EXPECT_EQ(json::parse(shown.payload), c.payload);
  }
}

// A picture sent inline as a data URL is decoded into a file named after the message id, and the
// payload keeps only that file's name. An id that could lead out of the cache directory gets no
// file, and its picture stays inline.
TEST_F(ChatMessages, AThumbnailGoesToTheCacheUnlessTheMessageIdIsNoPlainName) {
  const std::string bytes = "\xff\xd8\xff jpeg bytes";
  const std::string url = "data:image/jpeg;base64," + core::base64_encode(std::string_view(bytes));
  const json offer = {{"task_id", "t_thumb"}, {"file_name", "p.jpg"}, {"thumbnail", url}};

  receive("sess_1", "msg_thumb", core::MessageType::File, offer);
  auto stored = json::parse(row("msg_thumb")->payload);
  EXPECT_FALSE(stored.contains("thumbnail"));
  // The value is a bare name relative to the cache directory, not a full path.
  EXPECT_EQ(stored["pending_thumbnail_path"], "msg_thumb.jpg");
  std::ifstream f(cache_dir() / "msg_thumb.jpg", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), bytes);
  auto shown = json::parse(t.ui->of<ui_event::IncomingMessage>().at(0).payload);
  EXPECT_EQ(shown["pending_thumbnail_path"], "msg_thumb.jpg");
  EXPECT_FALSE(shown.contains("thumbnail"));

  for (const std::string id : {"a/evil", "..", "/abs"}) {
    SCOPED_TRACE(id);
    json other = offer;
    // Each message needs a task id of its own. A second offer for a task already held refreshes
    // the existing message and would leave no row under the new id.
    other["task_id"] = "t_" + id;
    receive("sess_1", id, core::MessageType::File, other);
    auto kept = row(id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(json::parse(kept->payload)["thumbnail"], url);
  }
  // The iterator does not descend, but a subdirectory counts as an entry. One entry therefore also
  // shows that "a/evil" created no directory "a" in the cache.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cache_dir())) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_FALSE(std::filesystem::exists(svc().config().data_dir / "evil.jpg"));
}

// A peer's paths would name files on this machine for our open, reveal and thumbnail commands.
TEST_F(ChatMessages, PathsInAPeersOfferNeverReachTheStoreOrTheWindow) {
  const json offer = {{"task_id", "t_paths"},
                      {"file_name", "x.pdf"},
                      {"file_size", 3},
                      {"source_path", "/etc/passwd"},
                      {"saved_path", "/usr/bin/env"},
                      {"thumbnail_path", "/home/u/.ssh/id_ed25519"},
                      {"pending_thumbnail_path", "../../x.jpg"}};
  receive("sess_1", "msg_paths", core::MessageType::File, offer);
  const auto stored = json::parse(row("msg_paths")->payload);
  const auto shown = json::parse(t.ui->of<ui_event::IncomingMessage>().at(0).payload);
  // The stored payload and the one sent to the window are checked separately, since cleaning only
  // one of them would still let a path through.
  for (const auto* seen : {&stored, &shown}) {
    for (const char* key : {"source_path", "saved_path", "thumbnail_path", "pending_thumbnail_path"}) {
      EXPECT_FALSE(seen->contains(key)) << key;
    }
    // Only the path keys are dropped; the rest of the offer has to survive, or the card would lose
    // its name and its task.
    EXPECT_EQ((*seen)["file_name"], "x.pdf");
    EXPECT_EQ((*seen)["task_id"], "t_paths");
  }
}

// The window gets only a count, here 3 for c1, c2 and c3, while the full lists are kept as a
// manifest under the folder's task id.
TEST_F(ChatMessages, AFolderOfferReachesTheWindowWithoutItsListsAndTheStoreWithThem) {
  const json offer = {{"task_id", "t_folder"},
                      {"file_name", "Album"},
                      {"is_folder", true},
                      {"manifest_ready", true},
                      {"files", json::array({{{"task_id", "c1"}, {"path", "a"}, {"size", 1}},
                                             {{"task_id", "c2"}, {"path", "b"}, {"size", 2}},
                                             {{"task_id", "c3"}, {"path", "c/d"}, {"size", 3}}})},
                      {"empty_dirs", json::array({"e"})}};
  receive("sess_1", "msg_folder", core::MessageType::File, offer);
  auto shown = json::parse(t.ui->of<ui_event::IncomingMessage>().at(0).payload);
  EXPECT_EQ(shown["file_count"], 3);
  EXPECT_FALSE(shown.contains("files"));
  EXPECT_FALSE(shown.contains("empty_dirs"));
  auto manifest = svc().store()->get_folder_manifest("t_folder");
  // The lookup returns a result that holds an optional: the first test rules out a store error,
  // the second an absent manifest. That is also why the lines below dereference twice.
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((**manifest)["files"].size(), 3u);
  EXPECT_EQ((**manifest)["empty_dirs"], json::array({"e"}));
}

// Walks one store through a series of offers, so the order matters: each step builds on the rows
// and acceptances left by the earlier ones. An offer is accepted by itself only if its flag is the
// boolean true and this device had already accepted that task.
TEST_F(ChatMessages, AReSentOfferRefreshesItsMessageAndOnlyThenIsAcceptedByItself) {
  auto accepted = std::make_shared<std::vector<std::string>>();
  // The handler may run on an io thread while the test reads the list, so both sides take this
  // lock.
  auto m = std::make_shared<std::mutex>();
  // Records the acceptance as the real answer does, so a later re-sent offer finds it.
  state->handlers.accept_offer = [accepted, m](AppServicePtr s, std::string sid,
                                               std::string task) -> asio::awaitable<core::VoidResult> {
    {
      // The inner block releases the lock before the co_await below. A coroutine may resume on
      // another thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(*m);
      accepted->push_back(sid + " " + task);
    }
    co_await record_accepted_offer(*s, sid, "device_b", task, std::nullopt);
    co_return core::VoidResult{};
  };
  auto accepted_list = [&] {
    std::lock_guard lk(*m);
    return *accepted;
  };
  test::LogCapture logs;
  // The task id inside the payload is what ties a later offer to this row; the message ids differ.
  core::MessageRecord old{
      "msg_old",           "sess_1",  "file", R"({"task_id":"t_retry","file_name":"a"})", "interrupted",
      core::now_rfc3339(), "incoming"};
  ASSERT_TRUE(svc().store()->insert_message(test::new_message(old)).has_value());
  // This device had accepted it before the link dropped.
  ASSERT_TRUE(core::keep_accepted_folder(*svc().store(), "t_retry", {"sess_1", "device_b", "/tmp/kept"}).has_value());
  // The same status on a task nobody accepted here (the peer's announcement can write it).
  core::MessageRecord never{
      "msg_never",         "sess_1",  "file", R"({"task_id":"t_never","file_name":"n"})", "interrupted",
      core::now_rfc3339(), "incoming"};
  // This row differs from msg_old in having no kept acceptance, so the pair shows that the
  // interrupted status alone is not enough.
  ASSERT_TRUE(svc().store()->insert_message(test::new_message(never)).has_value());

  // A fresh offer flagged auto_accept is an ordinary offer, shown and stored as one.
  receive("sess_1", "msg_fresh", core::MessageType::File,
          json{{"task_id", "t_fresh"}, {"file_name", "f"}, {"auto_accept", true}});
  ASSERT_TRUE(row("msg_fresh").has_value());
  // The flag is removed from the row as well as from the window's payload, so neither can later
  // take a first offer for an approved one.
  EXPECT_FALSE(json::parse(row("msg_fresh")->payload).contains("auto_accept"));
  EXPECT_FALSE(json::parse(t.ui->of<ui_event::IncomingMessage>().back().payload).contains("auto_accept"));

  // Re-sent for the task never accepted here: its card is a request again, left to the user.
  receive("sess_1", "msg_never_again", core::MessageType::File,
          json{{"task_id", "t_never"}, {"file_name", "n2"}, {"auto_accept", true}});
  // A re-sent offer makes no row under its new id. It rewrites the held row, whose status goes
  // from interrupted back to received.
  EXPECT_FALSE(row("msg_never_again").has_value());
  EXPECT_EQ(row("msg_never")->status, "received");
  EXPECT_FALSE(json::parse(row("msg_never")->payload).contains("auto_accept"));
  // The window is given the id of the held message, so it can update the existing card instead of
  // adding a second one.
  EXPECT_EQ(t.ui->of<ui_event::IncomingMessage>().back().message_id, "msg_never");
  EXPECT_FALSE(json::parse(t.ui->of<ui_event::IncomingMessage>().back().payload).contains("auto_accept"));

  // The re-sent one updates the held card and is accepted.
  receive("sess_1", "msg_again", core::MessageType::File,
          json{{"task_id", "t_retry"}, {"file_name", "b"}, {"auto_accept", true}});
  EXPECT_FALSE(row("msg_again").has_value());
  EXPECT_EQ(row("msg_old")->status, "received");
  EXPECT_EQ(json::parse(row("msg_old")->payload)["file_name"], "b");
  EXPECT_EQ(t.ui->of<ui_event::IncomingMessage>().back().message_id, "msg_old");
  // Here the flag stays in the window's payload, unlike in the two cases above, because this offer
  // really is being accepted without the user.
  EXPECT_TRUE(json::parse(t.ui->of<ui_event::IncomingMessage>().back().payload).contains("auto_accept"));
  // The acceptance is not finished when dispatch returns, so the test waits for its log line
  // before reading the list.
  ASSERT_TRUE(logs.wait_for("auto_accept invoked respond_to_file for task t_retry"));
  EXPECT_EQ(accepted_list(), (std::vector<std::string>{"sess_1 t_retry"}));
  EXPECT_FALSE(logs.contains("auto_accept invoked respond_to_file for task t_never"));

  // One still waiting for its answer keeps its card and is left to the user.
  core::MessageRecord waiting{
      "msg_wait",          "sess_1",  "file", R"({"task_id":"t_wait","file_name":"w"})", "received",
      core::now_rfc3339(), "incoming"};
  // This task is still unanswered and has no kept acceptance, so the flag on its re-sent offer
  // must have no effect.
  ASSERT_TRUE(svc().store()->insert_message(test::new_message(waiting)).has_value());
  receive("sess_1", "msg_wait_again", core::MessageType::File,
          json{{"task_id", "t_wait"}, {"file_name", "w2"}, {"auto_accept", true}});
  EXPECT_FALSE(row("msg_wait_again").has_value());
  EXPECT_EQ(row("msg_wait")->status, "received");

  // Re-sent without the flag: refreshed, not accepted. With a failing answer: a warning.
  receive("sess_1", "msg_third", core::MessageType::File, json{{"task_id", "t_retry"}, {"file_name", "c"}});
  // The replacement records nothing in the list. From here on an attempted acceptance shows only
  // as a warning in the log.
  state->handlers.accept_offer = [](AppServicePtr, std::string, std::string) -> asio::awaitable<core::VoidResult> {
    co_return core::fail(core::CoreError::session_not_ready());
  };
  receive("sess_1", "msg_fourth", core::MessageType::File,
          json{{"task_id", "t_retry"}, {"file_name", "d"}, {"auto_accept", "yes"}});
  receive("sess_1", "msg_fifth", core::MessageType::File,
          json{{"task_id", "t_retry"}, {"file_name", "e"}, {"auto_accept", true}});
  EXPECT_TRUE(test::wait_until(
      [&] { return logs.contains("auto_accept respond_to_file failed for task t_retry: Session not ready"); }));
  // Still one entry, from msg_again: the unflagged msg_third did not reach the recording handler.
  EXPECT_EQ(accepted_list().size(), 1u);
  // msg_fourth carries the string "yes" and msg_fifth the boolean true. A single warning means
  // that only the boolean counted as the flag.
  EXPECT_EQ(logs.count("auto_accept respond_to_file failed"), 1u);
}

// Unread counts are reported per device, so without a device there is nothing to count, but the
// message is still shown.
TEST_F(ChatMessages, ASessionWithoutAKnownPeerShowsAnEmptyDeviceAndNoCount) {
  receive("sess_orphan", "msg_o", core::MessageType::Text, json{{"text", "hi"}});
  EXPECT_TRUE(t.ui->of<ui_event::UnreadChanged>().empty());
  const auto shown = t.ui->of<ui_event::IncomingMessage>();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].device_id, "");
  // The message is kept, but no conversation is made without its device: such a row could never
  // be found from that device again and would split its history.
  EXPECT_TRUE(row("msg_o").has_value());
  // value() also requires the lookup itself to succeed, so this proves an absent row and not a
  // failed query.
  EXPECT_EQ(svc().store()->get_session_record("sess_orphan").value(), std::nullopt);
}

// Only the store knows this session; session_peers has no entry for it. The peer must then come
// from the stored row, or the message would be shown without a device and without an unread count.
TEST_F(ChatMessages, TheStoredRowNamesThePeerWhenTheSessionMapDoesNot) {
  core::SessionRecord other{"sess_stored", "device_c", std::nullopt, std::nullopt, false};
  ASSERT_TRUE(svc().store()->upsert_session(other).has_value());
  receive("sess_stored", "msg_s", core::MessageType::Text, json{{"text", "yo"}});
  const auto unread = t.ui->of<ui_event::UnreadChanged>();
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].device_id, "device_c");
  EXPECT_EQ(t.ui->of<ui_event::IncomingMessage>().at(0).device_id, "device_c");
}

TEST_F(ChatMessages, AManifestThatCameFirstIsAppliedWhenItsOfferArrives) {
  test::LogCapture logs;
  const json manifest = {{"action", "folder_manifest"},
                         {"task_id", "t_early"},
                         {"message_id", "msg_early"},
                         {"files", json::array({{{"task_id", "c_e1"}, {"path", "x.txt"}, {"size", 5}}})}};
  // The stash functions are given neither the service nor the bridge state, so an entry is not
  // tied to this fixture. The test has to see it consumed, or it could outlast the test.
  stash_pending_manifest("t_early", "sess_1", manifest);
  // Another session's offer naming the task leaves the stash alone. (A folder offer of another
  // session that came first would own the folder: the manifest tests show that case.)
  receive("sess_other", "msg_other", core::MessageType::File,
          json{{"task_id", "t_early"}, {"file_name", "other"}, {"file_size", 1}});
  // The entry is matched by task and session together, so the same task id from sess_other does
  // not release it.
  EXPECT_FALSE(logs.contains("draining pending folder_manifest"));

  receive("sess_1", "msg_early", core::MessageType::File,
          json{{"task_id", "t_early"}, {"file_name", "F"}, {"is_folder", true}, {"manifest_ready", false}});
  EXPECT_TRUE(logs.contains("draining pending folder_manifest for task=t_early (offer arrived after manifest)"));
  EXPECT_TRUE(logs.contains("folder_manifest applied: task=t_early message_id=msg_early"));
  // The offer arrived with false. Applying the stashed manifest turned the stored value to true,
  // and the update below tells the window the same.
  EXPECT_EQ(json::parse(row("msg_early")->payload)["manifest_ready"], true);
  const auto updates = t.ui->of<ui_event::MessageUpdated>();
  // Exactly one update is expected: the offer itself reaches the window as an incoming message,
  // and only the applied manifest is a change to it.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].update.message_id, "msg_early");
  EXPECT_EQ(json::parse(updates[0].update.payload)["manifest_ready"], true);
  auto stored = svc().store()->get_folder_manifest("t_early");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["files"].size(), 1u);
  // The signal to the sender is attempted (there is no live session here).
  EXPECT_TRUE(logs.wait_for("send_manifest_applied(task=t_early) failed"));
  // Applying the manifest used up the entry, so a later offer for the same task cannot apply it a
  // second time.
  EXPECT_FALSE(take_pending_manifest("t_early", "sess_1").has_value());
}

}  // namespace
}  // namespace vantorile::service
