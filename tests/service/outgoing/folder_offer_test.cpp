// Offering a folder: what the sender stores, what the peer receives, and how each failure leaves
// the offer's message.

#include "service/outgoing/folder_offer.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/transfer/transfer_ctx_table.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using service::FolderOfferParams;

// Makes the parent folders first, since an ofstream does not create them. Binary mode keeps the
// file exactly as long as the text, which the byte totals checked below rely on, and the temporary
// stream closes at the end of its statement, before a walk can read the file.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives a JSON null when the read fails or the message has no row. Text that is not JSON gives a
// discarded value, because the last argument of parse turns exceptions off.
nlohmann::json payload_of(const service::AppService& s, const std::string& message_id) {
  const std::string ids[] = {message_id};
  auto rows = s.store()->get_messages_by_ids(ids);
  if (!rows || rows->empty()) return nullptr;
  return nlohmann::json::parse(rows->front().payload, nullptr, false);
}

// An empty string stands for a failed read or a missing row. No case expects an empty status, so
// either one shows up as a mismatch.
std::string status_of(const service::AppService& s, const std::string& message_id) {
  const std::string ids[] = {message_id};
  auto rows = s.store()->get_messages_by_ids(ids);
  return rows && !rows->empty() ? rows->front().status : std::string{};
}

// The command's part: the outgoing message and the pre-walk placeholder.
FolderOfferParams begin_offer(service::AppService& s, const fs::path& folder, const std::string& session_id,
                              const std::string& suffix) {
  FolderOfferParams p;
  p.folder_path = folder;
  p.display_name = folder.filename().string();
  p.task_id = "task_" + suffix;
  p.message_id = "msg_" + suffix;
  p.session_id = session_id;
  // The stored payload holds only a file name. Whatever else a test later reads from this row,
  // such as manifest_ready or file_count, must have been written by the send.
  core::MessageRecord m{p.message_id, session_id,          "file",    R"({"file_name":"x"})",
                        "sending",    core::now_rfc3339(), "outgoing"};
  EXPECT_TRUE(s.store()->insert_message(test::new_message(m)).has_value());
  // The placeholder goes into the table under the task id the offer will use. Looking that id up
  // after the send shows whether the placeholder was replaced, removed or left alone.
  auto placeholder =
      service::new_outgoing(p.task_id, p.message_id, session_id, folder, p.display_name, std::nullopt, 0);
  s.transfer_ctxs()->insert(placeholder);
  // The params carry the placeholder's own cancel, so a test can cancel the offer before the send
  // has even started.
  p.placeholder_cancel = placeholder->cancel;
  return p;
}

TEST(FolderOffer, PeerGetsTheOfferThenItsManifestAndTheSenderKeepsEverythingForLater) {
  TwoServices two;
  ASSERT_TRUE(two.start().has_value());
  auto& a = *two.a.service;
  auto& b = *two.b.service;
  // Both subscriptions are taken before the connection and the offer, so the events of either are
  // still queued when the test reads them further down.
  auto b_events = b.subscribe_events();
  auto a_events = a.subscribe_events();

  const core::DeviceInfo peer = loopback_peer(b, "beta");
  auto sid = two.threads.run(a.connect_to_device(peer));
  ASSERT_TRUE(sid.has_value()) << sid.error().display();

  ScratchFolder src;
  const fs::path root = src.path() / "Album";
  // The three files hold 3 + 5 + 7 = 15 bytes, the total expected in the payload, the context and
  // the log line. Two of them share a name, so a child cannot be told apart by file name alone.
  put(root / "top.txt", "abc");
  put(root / "one" / "same.txt", "12345");
  put(root / "two" / "same.txt", "1234567");
  // One call makes three folders. None has a file anywhere below it, so a, a/b and a/b/c all count
  // as empty, not just the innermost.
  fs::create_directories(root / "a" / "b" / "c");

  auto p = begin_offer(a, root, *sid, "f1");
  LogCapture logs;
  // The run returns once the offer's coroutine has ended, so the sender's side can be checked at
  // once. The peer works on its own time and is waited for.
  two.threads.run(service::send_folder_offer(two.a.service, p));

  // Sender: stored payload says the manifest is ready, the manifest and the intent are kept.
  EXPECT_EQ(status_of(a, p.message_id), "pending_accept");
  const auto local = payload_of(a, p.message_id);
  EXPECT_EQ(local["manifest_ready"], true);
  EXPECT_EQ(local["is_folder"], true);
  EXPECT_EQ(local["file_size"], 15);
  EXPECT_EQ(local["file_count"], 3);
  EXPECT_EQ(local["source_path"], root.string());
  // There are two layers to check: the outer one says whether the read worked, the inner one
  // whether a manifest is stored for the task.
  auto manifest = a.store()->get_folder_manifest(p.task_id);
  ASSERT_TRUE(manifest && *manifest);
  const auto& files = (**manifest)["files"];
  ASSERT_EQ(files.size(), 3u);
  // The ids are kept for the end of the test too, where a second offer of the same folder must not
  // reuse any of them.
  std::set<std::string> child_ids;
  for (const auto& f : files) {
    child_ids.insert(f["task_id"].get<std::string>());
    EXPECT_TRUE(f["task_id"].get<std::string>().starts_with("task_"));
    EXPECT_EQ(f.size(), 3u);  // task_id, path, size: no time
  }
  EXPECT_EQ(child_ids.size(), 3u);  // same names in two folders, different children
  // JSON arrays compare in order, so this also fixes the sequence: each folder comes after the
  // ones inside it.
  EXPECT_EQ((**manifest)["empty_dirs"], nlohmann::json({"a/b/c", "a/b", "a"}));
  auto intent = a.store()->get_transfer_intent_for_message(p.message_id);
  ASSERT_TRUE(intent && *intent);
  EXPECT_TRUE((*intent)->is_folder);
  ASSERT_TRUE((*intent)->meta.folder_files.has_value());
  EXPECT_EQ((*intent)->meta.folder_files->size(), 3u);

  // The real context replaced the placeholder, Pending, with the children.
  auto ctx = a.transfer_ctxs()->get(p.task_id);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx->outgoing(), nullptr);
  ASSERT_TRUE(ctx->outgoing()->folder.has_value());
  EXPECT_EQ(ctx->outgoing()->folder->files.size(), 3u);
  EXPECT_EQ(ctx->outgoing()->size, 15u);
  EXPECT_EQ(service::state_text(service::load_state(*ctx)), "Pending");
  EXPECT_EQ(logs.count("background done: files=3 empty_dirs=3 total=15B"), 1u);

  // Peer: the offer (manifest not ready) and then the manifest, on the same session.
  std::optional<core::MessageEnvelope> offer, manifest_action;
  // Each poll drains the whole queue. The two optionals live outside the lambda, so an offer found
  // in one poll is still there when the manifest turns up in a later one.
  EXPECT_TRUE(wait_until([&] {
    for (auto e = b_events.try_receive(); e; e = b_events.try_receive()) {
      const auto* s = std::get_if<service::service_event::Session>(&*e);
      if (!s) continue;
      if (const auto* m = std::get_if<core::session_event::MessageReceived>(&s->event)) {
        if (m->envelope.type == core::MessageType::File) offer = m->envelope;
        if (m->envelope.type == core::MessageType::System) {
          EXPECT_TRUE(offer.has_value()) << "the manifest came before the offer";
          manifest_action = m->envelope;
        }
      }
    }
    return offer && manifest_action;
  }));
  ASSERT_TRUE(offer && manifest_action);
  EXPECT_EQ(offer->message_id, p.message_id);
  EXPECT_EQ(offer->payload["manifest_ready"], false);
  EXPECT_EQ(offer->payload["empty_dir_count"], 3);
  EXPECT_EQ(offer->payload["task_id"], p.task_id);
  EXPECT_FALSE(offer->payload.contains("source_path"));  // the sender's path stays here
  EXPECT_EQ(manifest_action->payload["action"], "folder_manifest");
  EXPECT_EQ(manifest_action->payload["task_id"], p.task_id);
  EXPECT_EQ(manifest_action->payload["message_id"], p.message_id);
  // The peer must get the very list the sender stored, child ids included, so that both sides know
  // each child by the same id.
  EXPECT_EQ(manifest_action->payload["files"], files);
  EXPECT_EQ(manifest_action->payload["empty_dirs"], (**manifest)["empty_dirs"]);

  // The window learns of the offer once it is out.
  bool told = false;
  // This drains the queue once without waiting, so the update has to be published before the send
  // returns.
  for (auto e = a_events.try_receive(); e; e = a_events.try_receive()) {
    if (const auto* u = std::get_if<service::service_event::MessageUpdated>(&*e)) {
      if (u->update.message_id == p.message_id && u->update.status == "pending_accept") told = true;
    }
  }
  EXPECT_TRUE(told);

  // The same folder offered again draws new child ids.
  auto p2 = begin_offer(a, root, *sid, "f2");
  // The first offer is still pending on the same session. The new suffix gives this one its own
  // task and message ids, so its manifest is stored apart from the first.
  two.threads.run(service::send_folder_offer(two.a.service, p2));
  auto manifest2 = a.store()->get_folder_manifest(p2.task_id);
  ASSERT_TRUE(manifest2 && *manifest2);
  for (const auto& f : (**manifest2)["files"]) EXPECT_EQ(child_ids.count(f["task_id"].get<std::string>()), 0u);
}

// One service without a peer is enough, as no case gets as far as sending. Every case names a
// session that does not exist, so the log text is what proves that the walk failures and the
// cancel end the offer before the session is looked up.
TEST(FolderOffer, FailuresBeforeTheWireLeaveTheMessageAsTheCaseSays) {
  IoThreads threads(2);
  auto made = make_test_service(threads.executor(), "alpha");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto& a = *made->service;

  ScratchFolder src;
  put(src.path() / "full" / "f.txt", "x");
  fs::create_directories(src.path() / "hollow" / "e1" / "e2");

  struct Case {
    const char* name;
    fs::path folder;
    bool cancel_first;
    // The text that follows the "send_folder_offer[name]: " prefix. It is matched as a part of the
    // log, so "walk failed: IO error:" leaves the system's own wording open.
    std::string log;
    std::string status;
  };
  const Case cases[] = {
      {"only empty folders", src.path() / "hollow", false, "folder is empty after walk", "failed"},
      {"no such folder", src.path() / "missing", false, "walk failed: IO error:", "failed"},
      {"no session", src.path() / "full", false, "session gone before wire send", "failed"},
      {"cancelled before the walk", src.path() / "full", true, "cancelled before walk started", "sending"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and one context table, so the counter gives each its own ids, c0
    // to c3.
    auto p = begin_offer(a, c.folder, "sess_nobody", "c" + std::to_string(n++));
    if (c.cancel_first) p.placeholder_cancel->cancel();
    LogCapture logs;
    threads.run(service::send_folder_offer(made->service, p));
    EXPECT_TRUE(logs.contains("send_folder_offer[" + p.display_name + "]: " + c.log)) << c.log;
    // For the cancelled case this is still the "sending" that begin_offer stored: the offer itself
    // writes no final status.
    EXPECT_EQ(status_of(a, p.message_id), c.status);
    auto ctx = a.transfer_ctxs()->get(p.task_id);
    if (c.status == "failed") {
      EXPECT_FALSE(payload_of(a, p.message_id).contains("error_reason"));
      // A failed offer is over: nothing of it stays in flight, so the user can send it again.
      EXPECT_EQ(ctx, nullptr);
      // The count covers the whole table, so it also catches leftovers of earlier cases. The
      // cancelled case, whose context stays in the table, therefore comes last.
      EXPECT_EQ(a.transfer_ctxs()->active_count(), 0u);
    } else {
      // A cancel's own clean-up owns the context; the offer leaves it be.
      ASSERT_NE(ctx, nullptr);
      // Without a folder part this is still the placeholder, not the context that a finished walk
      // puts in its place.
      EXPECT_FALSE(ctx->outgoing()->folder.has_value());
    }
  }
}

TEST(FolderOffer, ManifestRetriesLogEachFailureAndGiveTheLastError) {
  IoThreads threads(1);
  // One wait per attempt, so the length of the array is also the limit of three attempts. Zeros
  // keep the test quick.
  const std::chrono::milliseconds no_waits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                                std::chrono::milliseconds(0)};
  struct Case {
    const char* name;
    int failures;  // attempts that fail before one succeeds
    bool ok;
    std::size_t warns;
    // The success line is expected only when a retry was needed; a first attempt that works logs
    // nothing.
    bool succeeded_line;
  };
  const Case cases[] = {
      {"first attempt", 0, true, 0, false},
      {"second attempt", 1, true, 1, true},
      {"never", 3, false, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto attempt = [&calls, &c]() -> asio::awaitable<core::VoidResult> {
      // The count is compared before it goes up. With failures = 1, the first call sees 0 and
      // fails, the second sees 1 and passes.
      if (calls++ < c.failures) co_return core::fail(core::CoreError::session_not_ready());
      co_return core::VoidResult{};
    };
    LogCapture logs;
    auto r = threads.run(service::retry_manifest_send(attempt, no_waits, "Album", "task_x"));
    EXPECT_EQ(r.has_value(), c.ok);
    // Attempts stop at the first success or at the limit: 0 failures give 1 call, 1 gives 2, and 3
    // give min(4, 3) = 3.
    EXPECT_EQ(calls, std::min(c.failures + 1, 3));
    EXPECT_EQ(logs.count("send_folder_manifest_with_retry[Album]: attempt"), c.warns);
    EXPECT_EQ(logs.contains("send_folder_manifest_with_retry[Album]: succeeded on attempt 2 for task=task_x"),
              c.succeeded_line);
  }
}

// A folder cancelled while its manifest waits to be sent again sends nothing more.
TEST(FolderOffer, ACancelDuringTheManifestRetriesStopsThem) {
  IoThreads threads(2);
  // The first attempt starts at once and the second would follow only after ten seconds, so the
  // cancel has to cut that wait short.
  const std::chrono::milliseconds waits[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(10000),
                                             std::chrono::milliseconds(10000)};
  core::CancellationToken token;
  int calls = 0;
  // The lambda holds a copy of the token, and cancelling the copy must reach the one handed to the
  // retry below.
  auto attempt = [&calls, token]() -> asio::awaitable<core::VoidResult> {
    ++calls;
    token.cancel();  // the user cancels while the first attempt is under way
    co_return core::fail(core::CoreError::session_not_ready());
  };
  const auto started = std::chrono::steady_clock::now();
  auto r = threads.run(service::retry_manifest_send(attempt, waits, "Album", "task_x", token));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(calls, 1);
  // Five seconds is half of one wait: generous for a slow machine, yet too short for a retry that
  // sleeps to the end before it looks at the token.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // the wait did not run out
}

}  // namespace
}  // namespace vantorile::test
