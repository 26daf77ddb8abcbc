// Sending texts and folders and answering offers between two real services over loopback, driven
// through the operations the commands call: the stored and received payloads, the limits, a
// session that is not there, and the offer's status while the answer is worked out.

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/service_start.hpp"
#include "service/app/settings.hpp"
#include "service/control/offer_marks.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/files/thumbnail_cache.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/messages/text_send.hpp"
#include "service/outgoing/file_offer.hpp"
#include "service/outgoing/folder_send.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using service::AppService;

// Drives the send, answer and cancel operations of one service against a connected peer and checks
// the rows both databases end up with. Each test calls start first, which connects the pair, then
// runs an operation to its end with two.threads.run and looks at the result. Delivery goes on
// after that, so the far side is polled with wait_until before its row is read. One message id
// finds the row on both sides, but each side has its own session id: sid goes with a() and bsid
// with b().
std::vector<std::string> keys_of(const std::string& payload) {
  std::vector<std::string> out;
  const json parsed = json::parse(payload);
  for (const auto& [k, _] : parsed.items()) out.push_back(k);
  return out;
}

class Sending : public ConnectedPair {
 protected:
  // The callback may be handed the configuration of either service, so a test that wants to change
  // one side has to tell them apart by device_name, as the disk space test does.
  void start(const std::function<void(service::AppServiceConfig&)>& adjust = {}) {
    connect({.adjust = adjust, .small_chunks = false, .wait_alpha_record = false});
  }

  // Blocks until alpha's send has finished and hands back its result unchecked, so that a test can
  // look at a refusal as well as at the new message id.
  core::Result<std::string> text(const std::string& session, std::string body,
                                 std::optional<json> quote = std::nullopt) {
    return two.threads.run(service::send_text(two.a.service, session, std::move(body), std::move(quote)));
  }
  // Meant for comparing before and after in a small conversation: counting stops at 1000 rows, and
  // a query that fails reads as 0.
  std::size_t message_count(AppService& s, const std::string& session) {
    auto rows = s.store()->list_messages(session, 1000, 0);
    return rows ? rows->size() : 0;
  }
};

TEST_F(Sending, TextsUpToTheByteLimitGoAndLongerOnesAreRefusedFirst) {
  start();
  const std::string e_acute = "\xC3\xA9";  // two bytes
  std::string multibyte_20000;
  // 10,000 characters of two bytes make exactly 20,000 bytes. One more "a" gives 20,001 bytes in
  // only 10,001 characters, so a limit that counted characters would let through the case that
  // must be refused.
  for (int i = 0; i < 10'000; ++i) multibyte_20000 += e_acute;
  struct Case {
    std::string name;
    std::string session;
    std::string body;
    std::optional<std::string> error;
  };
  // "<sid>" is replaced in the loop by the connected session's id. The case that is both too long
  // and for an unknown session pins the order of the checks: it must report the length, so the
  // length is looked at before the session.
  const std::vector<Case> cases = {
      {"20000 bytes", "<sid>", std::string(20'000, 'a'), std::nullopt},
      {"20001 bytes", "<sid>", std::string(20'001, 'a'), "Text message too long"},
      {"10000 two-byte characters", "<sid>", multibyte_20000, std::nullopt},
      {"10001 characters, 20001 bytes", "<sid>", multibyte_20000 + "a", "Text message too long"},
      {"empty", "<sid>", "", std::nullopt},
      {"too long for an unknown session", "sess_unknown", std::string(20'001, 'a'), "Text message too long"},
      {"unknown session", "sess_unknown", "hello", "Session not ready"},
  };
  for (const auto& c : cases) {
    const std::string session = c.session == "<sid>" ? sid : c.session;
    // Taken afresh for each case, because the texts accepted earlier in the loop have already
    // added rows to the same session.
    const std::size_t before = message_count(a(), session);
    auto r = text(session, c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), *c.error) << c.name;
      EXPECT_EQ(message_count(a(), session), before) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_TRUE(r->starts_with("msg_")) << c.name;
    auto mine = message_in(a(), *r);
    ASSERT_TRUE(mine) << c.name;
    EXPECT_EQ(mine->status, "sent");
    EXPECT_EQ(mine->direction, "outgoing");
    // The whole object is compared, so an extra key, such as an empty quote, would fail here too.
    EXPECT_EQ(json::parse(mine->payload), json({{"text", c.body}})) << c.name;
    // Looked up under sid, which is right for every case that gets this far: the two with an
    // unknown session are refused above.
    auto conversation = a().store()->get_session_record(sid);
    ASSERT_TRUE(conversation && *conversation);
    // The preview is the full body even at 20,000 bytes, and for the empty text it is empty;
    // nothing is shortened when it is stored.
    EXPECT_EQ((*conversation)->last_message_preview, c.body) << c.name;
    EXPECT_EQ((*conversation)->last_message_at, mine->created_at) << c.name;
    ASSERT_TRUE(wait_until([&] { return message_in(b(), *r).has_value(); })) << c.name;
    EXPECT_EQ(json::parse(message_in(b(), *r)->payload)["text"], c.body) << c.name;
  }
}

TEST_F(Sending, AQuoteTravelsUnchangedAndANullQuoteIsNone) {
  start();
  const json quote = {{"id", "msg_q"}, {"author", "beta"}, {"type", "text"}, {"preview", "earlier"}};
  // The first two rows differ only in how the quote is missing: no value at all, or a value
  // holding JSON null. Both must leave the key out. The last row shows that a quote need not be an
  // object; a plain string is carried as it is.
  const std::vector<std::pair<std::optional<json>, json>> cases = {
      {std::nullopt, {{"text", "t"}}},
      {json(nullptr), {{"text", "t"}}},
      {quote, {{"quote", quote}, {"text", "t"}}},
      {json("just text"), {{"quote", "just text"}, {"text", "t"}}},
  };
  for (const auto& [q, want] : cases) {
    auto r = text(sid, "t", q);
    ASSERT_TRUE(r) << r.error().display();
    auto mine = message_in(a(), *r);
    ASSERT_TRUE(mine);
    // Compares the stored text itself, not just its meaning. nlohmann::json keeps object keys
    // sorted, so "quote" comes before "text" in the expected string whatever order the case was
    // written in.
    EXPECT_EQ(mine->payload, want.dump());
    ASSERT_TRUE(wait_until([&] { return message_in(b(), *r).has_value(); }));
    EXPECT_EQ(json::parse(message_in(b(), *r)->payload), want);
  }
}

TEST_F(Sending, AFileForAnUnknownSessionWritesNothingNotEvenTheThumbnail) {
  start();
  // The file really exists, so the refusal below can only be about the session.
  const fs::path path = src.path() / "p.jpg";
  std::ofstream(path) << "not really an image";
  const std::size_t before = message_count(a(), "sess_unknown");
  auto r = two.threads.run(
      service::send_file(two.a.service, "sess_unknown", path.string(), std::string("data:image/jpeg;base64,AAAA")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Session not ready");
  EXPECT_EQ(message_count(a(), "sess_unknown"), before);
  const fs::path cache = a().config().data_dir / service::kThumbnailCacheFolder;
  // Either outcome will do, a folder never made or one left empty. The existence test has to come
  // first, since is_empty throws for a path that is not there.
  EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));
}

TEST_F(Sending, AFolderIsAnsweredBeforeTheWalkAndOfferedAfterIt) {
  start();
  const fs::path root = src.path() / "album";
  // Two files at different depths: "one" is 3 bytes and "two!" is 4, which gives the count of 2
  // and the size of 7 checked at the end. The directory sub is not counted as a file.
  fs::create_directories(root / "sub");
  std::ofstream(root / "one.txt") << "one";
  std::ofstream(root / "sub" / "two.txt") << "two!";
  auto r = two.threads.run(service::send_folder(two.a.service, sid, root.string()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->task_id.starts_with("task_"));
  EXPECT_TRUE(r->message_id.starts_with("msg_"));
  // The payload is built here from the returned task id and not read from the row, which the walk
  // may already have rewritten. The expected names are in alphabetical order because that is how
  // the JSON object yields its keys.
  EXPECT_EQ(keys_of(service::initial_folder_payload("album", root.string(), r->task_id).dump()),
            (std::vector<std::string>{"file_count", "file_name", "file_size", "folder_name", "is_folder",
                                      "manifest_ready", "source_path", "task_id"}));
  const auto initial = service::initial_folder_payload("album", root.string(), r->task_id);
  EXPECT_EQ(initial["file_count"], 0);
  EXPECT_EQ(initial["is_folder"], true);
  EXPECT_EQ(initial["manifest_ready"], false);
  auto conversation = a().store()->get_session_record(sid);
  ASSERT_TRUE(conversation && *conversation);
  // The conversation shows the folder's name in brackets as soon as send_folder has returned,
  // without waiting for the walk.
  EXPECT_EQ((*conversation)->last_message_preview, "[album]");

  ASSERT_TRUE(wait_until([&] { return status_in(a(), r->message_id) == "pending_accept"; }))
      << status_in(a(), r->message_id);
  ASSERT_TRUE(wait_until([&] { return status_in(b(), r->message_id) == "received"; }));
  // Read again only after the offer has gone out, when the zero count of the first payload has
  // been replaced by the walk's totals.
  auto stored = json::parse(message_in(a(), r->message_id)->payload);
  EXPECT_EQ(stored["file_count"], 2);
  EXPECT_EQ(stored["file_size"], 7);
}

TEST_F(Sending, AFolderCancelledRightAfterTheAnswerSendsNothing) {
  start();
  const fs::path root = src.path() / "many";
  fs::create_directories(root);
  // The test depends on the walk outlasting the next few lines: the row must still read "sending"
  // after the answer, and the cancel must land before the offer goes out. A smaller folder would
  // make that less certain.
  for (int i = 0; i < 2000; ++i) std::ofstream(root / fmt::format("f{}.txt", i)) << i;
  auto r = two.threads.run(service::send_folder(two.a.service, sid, root.string()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(status_in(a(), r->message_id), "sending");
  two.threads.run(service::cancel_transfer(two.a.service, r->task_id, sid));
  ASSERT_TRUE(wait_until([&] {
    const auto st = status_in(a(), r->message_id);
    // Both endings are accepted here; what matters is that the row leaves "sending" and that beta
    // hears nothing.
    return st == "cancelled" || st == "failed";
  })) << status_in(a(), r->message_id);
  // A text sent afterwards arrives; the folder offer, had it gone out, would have arrived first.
  auto t = text(sid, "after");
  ASSERT_TRUE(t);
  ASSERT_TRUE(wait_until([&] { return message_in(b(), *t).has_value(); }));
  EXPECT_FALSE(message_in(b(), r->message_id).has_value());
}

TEST_F(Sending, AFolderThatIsNotThereForAnUnknownSessionIsNotReady) {
  start();
  // The path is a directory that exists, so the error comes from the session alone. It is returned
  // by send_folder itself and no row is left behind.
  auto r = two.threads.run(service::send_folder(two.a.service, "sess_unknown", src.path().string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Session not ready");
  EXPECT_EQ(message_count(a(), "sess_unknown"), 0u);
}

// The answer marks the offer at once and puts the mark back when the answer fails.
TEST_F(Sending, AnAnswerMarksOnlyTheIncomingOfferOfThatTaskAndUndoesAFailedOne) {
  start();
  const fs::path path = src.path() / "f.bin";
  std::ofstream(path) << "payload";
  auto o = two.threads.run(service::send_file(two.a.service, sid, path.string()));
  ASSERT_TRUE(o) << o.error().display();
  // The answer looks for the offer in beta's rows, so it must not start before the offer has been
  // stored there.
  ASSERT_TRUE(wait_until([&] { return status_in(b(), o->message_id) == "received"; }));
  // Rows a substring match over any file message would have caught.
  const json lookalike = {{"task_id", o->task_id + "_other"}, {"note", o->task_id}};
  ASSERT_TRUE(b().store()->insert_message(
      test::new_message({"msg_like", bsid, "file", lookalike.dump(), "received", "x", "incoming"})));
  // This row has exactly the offer's task id and differs by being outgoing, so it checks that the
  // direction is part of the match.
  const json mine = {{"task_id", o->task_id}};
  ASSERT_TRUE(b().store()->insert_message(
      test::new_message({"msg_mine", bsid, "file", mine.dump(), "pending_accept", "x", "outgoing"})));

  std::vector<std::string> seen_while_answering;
  // Takes the place of the real sending step. It notes the offer's status at the moment the answer
  // would go out, then fails, so the test sees both the mark and its undoing. The captured locals
  // outlive it because run returns only when the answer is finished.
  service::AnswerSender failing = [&](std::string, core::SystemAction,
                                      std::string) -> asio::awaitable<core::VoidResult> {
    seen_while_answering.push_back(status_in(b(), o->message_id));
    co_return core::fail(core::CoreError::session_not_ready());
  };
  auto failed =
      two.threads.run(service::answer_file_offer(two.b.service, bsid, o->task_id, true, std::nullopt, failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Session not ready");
  // One entry means the sender was called once, and its value shows the mark was already in the
  // database before anything was sent.
  EXPECT_EQ(seen_while_answering, (std::vector<std::string>{"sending"}));
  EXPECT_EQ(status_in(b(), o->message_id), "received");
  EXPECT_EQ(status_in(b(), "msg_like"), "received");
  EXPECT_EQ(status_in(b(), "msg_mine"), "pending_accept");

  // An empty task id names no offer.
  (void)two.threads.run(service::answer_file_offer(two.b.service, bsid, "", false, std::nullopt, failing));
  EXPECT_EQ(status_in(b(), o->message_id), "received");

  // No sender is passed this time, so the answer really travels and alpha's own row must follow to
  // "rejected".
  auto rejected = two.threads.run(service::answer_file_offer(two.b.service, bsid, o->task_id, false, std::nullopt));
  ASSERT_TRUE(rejected) << rejected.error().display();
  EXPECT_EQ(status_in(b(), o->message_id), "rejected");
  EXPECT_TRUE(wait_until([&] { return status_in(a(), o->message_id) == "rejected"; })) << status_in(a(), o->message_id);
  EXPECT_EQ(status_in(b(), "msg_like"), "received");
}

TEST_F(Sending, AnAnswerRefusedForDiskSpaceKeepsItsOwnFailedStatus) {
  start([](service::AppServiceConfig& c) {
    if (c.device_name != "beta") return;
    // The file is 7 bytes and would fit in 1024, so the refusal comes from the room asked for
    // beyond the file itself.
    c.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { return 1024; };
  });
  const fs::path path = src.path() / "f.bin";
  std::ofstream(path) << "payload";
  auto o = two.threads.run(service::send_file(two.a.service, sid, path.string()));
  ASSERT_TRUE(o) << o.error().display();
  ASSERT_TRUE(wait_until([&] { return status_in(b(), o->message_id) == "received"; }));
  auto r = two.threads.run(service::answer_file_offer(two.b.service, bsid, o->task_id, true, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::CoreErrorKind::InsufficientDiskSpace);
  // A failed send puts the offer back to "received", but this refusal sets a status of its own,
  // which the undo must not overwrite.
  EXPECT_EQ(status_in(b(), o->message_id), "failed");
}

}  // namespace
}  // namespace vantorile::test
