/*
 * Checks how a change of status rewrites a stored message's JSON payload and which event the
 * window gets for it. A test seeds a row with add_message, calls a writer, then reads the row back
 * through status(), message() and payload_json() and the events through drain_updates(). Draining
 * empties the queue, so a check that counts events depends on what was drained before it. The main
 * rules under test are when a finish time is stamped, when an error reason is kept, replaced or
 * dropped, and what happens when the payload or the row is not usable. The last tests run writers
 * on several threads against the guard that is held per message id.
 */
#include "service/messages/message_status.hpp"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/db/payload_crypto.hpp"
#include "tests/service/store_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::service {
namespace {

using nlohmann::json;

// The status a test table names by its stored text.
core::MessageStatus known(std::string_view text) { return core::message_status_from_text(text).value(); }

// Stores the session sess_1 first, as the messages in these tests belong to it.
class MessageStatus : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_session("sess_1", "device_peer");
  }
  // A text that names no status fails in known() while the arguments are built, before the writer
  // is entered.
  void set(const std::string& id, const std::string& status) {
    update_status_and_emit(db(), events_, id, "sess_1", known(status));
  }
};

TEST_F(MessageStatus, FinishingStatusesAreExactlySeven) {
  for (const char* s : {"completed", "cancelled", "cancelled_by_peer", "failed", "interrupted", "sent", "delivered"}) {
    EXPECT_TRUE(is_finishing_status(s)) << s;
  }
  // The text is matched exactly, so a capital letter or an empty string is not a finishing status.
  // "rejected" and "expired" belong here too: moving to them adds no finish time and clears an old
  // one.
  for (const char* s : {"rejected", "expired", "pending_accept", "sending", "received", "paused_peer", "recalled",
                        "Completed", "", "unknown"}) {
    EXPECT_FALSE(is_finishing_status(s)) << s;
  }
}

// The writer does not need the row to exist: it creates none and still reports the id, session and
// status.
TEST_F(MessageStatus, UnknownMessageStillSendsEventWithEmptyPayload) {
  set("nope", "completed");
  auto updates = drain_updates();
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0].message_id, "nope");
  EXPECT_EQ(updates[0].session_id, "sess_1");
  EXPECT_EQ(updates[0].status, "completed");
  EXPECT_EQ(updates[0].payload, "");
  EXPECT_FALSE(message("nope"));
}

TEST_F(MessageStatus, FinishStampIsAddedOnceAndKeysAreSorted) {
  // The keys are stored out of order so that the sorted result can only come from the payload
  // being parsed and written again.
  add_message("m1", "sess_1", "file", R"({"z":1,"a":"x","task_id":"t1"})", "sending", "outgoing");
  set("m1", "completed");
  const json first = payload_json("m1");
  ASSERT_TRUE(first.contains("finished_at_ms"));
  // The bound shows that the stamp is in milliseconds: 1,600,000,000 seconds after the epoch is
  // September 2020, and a stamp in seconds would be about a thousand times smaller.
  EXPECT_GT(first["finished_at_ms"].get<std::uint64_t>(), 1'600'000'000'000U);
  EXPECT_EQ(status("m1"), "completed");
  // Kept as text, not as parsed JSON, so that the later comparison also notices a new stamp or
  // changed spacing.
  const std::string stored = message("m1")->payload;
  // Compact, keys ascending.
  EXPECT_EQ(stored, json::parse(stored).dump());
  // nlohmann::json holds object members in a map ordered by key, so "z", stored first, comes out
  // last.
  EXPECT_LT(stored.find("\"a\""), stored.find("\"finished_at_ms\""));
  EXPECT_LT(stored.find("\"task_id\""), stored.find("\"z\""));

  // A second finishing status leaves the payload alone and the event carries the stored text.
  set("m1", "failed");
  EXPECT_EQ(status("m1"), "failed");
  EXPECT_EQ(message("m1")->payload, stored);
  auto updates = drain_updates();
  ASSERT_EQ(updates.size(), 2U);
  EXPECT_EQ(updates[0].payload, stored);
  EXPECT_EQ(updates[1].payload, stored);
  EXPECT_EQ(updates[1].status, "failed");
}

TEST_F(MessageStatus, NonFinishingStatusClearsFinishAndReason) {
  // Every status that does not finish (a text naming none cannot be written at all).
  for (const char* next : {"sending", "pending_accept", "accepted", "transferring", "received", "rejected", "expired",
                           "paused_local", "paused_peer", "paused_network_unstable", "recalled"}) {
    const std::string id = std::string("m_") + next;
    // The seed holds both members that a finish can leave behind, and "keep" shows that unrelated
    // members survive the clearing.
    add_message(id, "sess_1", "file",
                R"({"error_reason":{"code":"FRAME_IO_TIMEOUT","message":"x"},"finished_at_ms":5,"keep":true})",
                "interrupted", "outgoing");
    set(id, next);
    EXPECT_EQ(payload_json(id), json::parse(R"({"keep":true})")) << next;
    EXPECT_EQ(status(id), next);
  }
  // Nothing to remove: the status alone is written, the payload text stays byte for byte.
  add_message("plain", "sess_1", "file", R"({"b":1, "a":2})", "pending_accept", "outgoing");
  set("plain", "sending");
  // Parsing and dumping this text would give {"a":2,"b":1}, so the space and the key order prove
  // that the payload was not rewritten.
  EXPECT_EQ(message("plain")->payload, R"({"b":1, "a":2})");
  EXPECT_EQ(status("plain"), "sending");
}

// A success after a failure drops the old reason; a failure-like finish keeps it.
TEST_F(MessageStatus, SuccessDropsAnOldReasonOtherFinishesKeepIt) {
  // The dividing line is success: "completed", "sent" and "delivered" drop the reason, while the
  // other three leave it, since this writer is given no new one to put in its place.
  const struct {
    const char* status;
    bool keeps_reason;
  } cases[] = {{"completed", false},  {"sent", false},  {"delivered", false},
               {"interrupted", true}, {"failed", true}, {"cancelled", true}};
  for (const auto& c : cases) {
    const std::string id = std::string("r_") + c.status;
    add_message(id, "sess_1", "file", R"({"error_reason":{"code":"SESSION_DROPPED","message":"x"},"finished_at_ms":5})",
                "interrupted", "incoming");
    set(id, c.status);
    const json p = payload_json(id);
    EXPECT_EQ(p.contains("error_reason"), c.keeps_reason) << c.status;
    // A finish time that is already there is not replaced, so the message keeps the time of its
    // first finish through later changes.
    EXPECT_EQ(p["finished_at_ms"], 5) << c.status;
    EXPECT_EQ(status(id), c.status);
  }
}

// Only a message that is still paused turns "interrupted"; one that finished or resumed keeps
// its status and payload, and the window hears nothing of it.
TEST_F(MessageStatus, InterruptTouchesOnlyAPausedMessage) {
  // The same payload is used for each starting status, so any difference in the outcome comes from
  // the status alone.
  const char* reason = R"({"error_reason":{"code":"SESSION_DROPPED","message":"x"},"keep":1})";
  const struct {
    const char* status;
    bool interrupted;
  } cases[] = {{"paused_local", true}, {"paused_peer", true},   {"paused_network_unstable", true},
               {"completed", false},   {"transferring", false}, {"failed", false}};
  for (const auto& c : cases) {
    const std::string id = std::string("i_") + c.status;
    add_message(id, "sess_1", "file", reason, c.status, "incoming");
    (void)drain_updates();
    // The result has two layers: the outer one says whether the store could be used, the inner
    // bool whether this call interrupted the message.
    auto r = interrupt_paused_message_and_emit(db(), events_, id, "sess_1");
    ASSERT_TRUE(r.has_value()) << c.status;
    EXPECT_EQ(*r, c.interrupted) << c.status;
    const auto updates = drain_updates();
    if (c.interrupted) {
      EXPECT_EQ(status(id), "interrupted");
      const json p = payload_json(id);
      // Here the old reason goes, unlike in a plain update to "interrupted", which keeps it.
      EXPECT_FALSE(p.contains("error_reason"));
      EXPECT_TRUE(p.contains("finished_at_ms"));
      EXPECT_EQ(p["keep"], 1);
      ASSERT_EQ(updates.size(), 1U);
      EXPECT_EQ(updates[0].status, "interrupted");
      EXPECT_EQ(updates[0].payload, message(id)->payload);
    } else {
      EXPECT_EQ(status(id), c.status);
      EXPECT_EQ(payload_json(id), json::parse(reason));
      EXPECT_TRUE(updates.empty()) << c.status;
    }
  }
  // A missing message is not an error: there is nothing paused to interrupt, so the inner value is
  // false.
  auto missing = interrupt_paused_message_and_emit(db(), events_, "nope", "sess_1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

// A sender that cancels closes its slots before its notice comes: the receiver's interruption
// gives way to the peer's cancel written first, also one written while it waited for the guard.
TEST_F(MessageStatus, AnInterruptionGivesWayToThePeersCancel) {
  // Unlike the function that interrupts paused messages only, this one also stops a message that
  // is still "sending".
  const struct {
    const char* status;
    bool interrupted;
  } cases[] = {{"sending", true}, {"paused_local", true}, {"cancelled_by_peer", false}};
  for (const auto& c : cases) {
    const std::string id = std::string("c_") + c.status;
    add_message(id, "sess_1", "file", R"({"task_id":"t"})", c.status, "incoming");
    (void)drain_updates();
    EXPECT_EQ(interrupt_unless_peer_cancelled_and_emit(db(), events_, id, "sess_1", "SESSION_DROPPED"), c.interrupted)
        << c.status;
    const auto updates = drain_updates();
    if (c.interrupted) {
      EXPECT_EQ(status(id), "interrupted");
      // The code passed in becomes the stored reason.
      EXPECT_EQ(payload_json(id)["error_reason"]["code"], "SESSION_DROPPED");
      ASSERT_EQ(updates.size(), 1U);
      EXPECT_EQ(updates[0].status, "interrupted");
    } else {
      EXPECT_EQ(status(id), c.status);
      EXPECT_TRUE(updates.empty()) << c.status;
    }
  }

  add_message("raced", "sess_1", "file", R"({"task_id":"t"})", "sending", "incoming");
  // Starts as true so that the false expected below must have been written by the thread.
  bool wrote = true;
  std::latch started(1);
  // Declared outside the block so that it can be joined after the guard is released. Joining while
  // the guard is held would never return, because the thread waits for that same guard.
  std::thread interrupter;
  {
    MessagePayloadGuard held("raced");
    interrupter = std::thread([&] {
      started.count_down();
      wrote = interrupt_unless_peer_cancelled_and_emit(db(), events_, "raced", "sess_1", "SESSION_DROPPED");
    });
    // This only shows that the thread is running, not that it has reached the guard. The cancel is
    // stored before the guard is released, so either way the thread finds it.
    started.wait();
    EXPECT_TRUE(db().update_message_status("raced", core::MessageStatus::CancelledByPeer).has_value());
  }  // the interrupter reads what is stored once the guard is let go, whenever it got there
  // The join also makes it valid to read wrote, which the other thread sets without any lock.
  interrupter.join();
  EXPECT_FALSE(wrote);
  EXPECT_EQ(status("raced"), "cancelled_by_peer");
}

// "not json" does not parse, and "[1,2]" parses but cannot hold named members. In both cases a new
// object takes its place, with the finish time as its single member; "interrupted" set this way
// brings no reason of its own.
TEST_F(MessageStatus, PayloadThatIsNotAnObjectIsReplaced) {
  add_message("bad", "sess_1", "file", "not json", "sending");
  add_message("arr", "sess_1", "file", "[1,2]", "sending");
  set("bad", "interrupted");
  set("arr", "cancelled");
  for (const char* id : {"bad", "arr"}) {
    const json p = payload_json(id);
    ASSERT_TRUE(p.is_object()) << id;
    EXPECT_EQ(p.size(), 1U) << id;
    EXPECT_TRUE(p.contains("finished_at_ms")) << id;
  }
}

// The presence of the member decides, not its value: 0 counts as a finish time and is not stamped
// over.
TEST_F(MessageStatus, ZeroFinishTimeIsKept) {
  add_message("m0", "sess_1", "file", R"({"finished_at_ms":0})", "failed");
  set("m0", "completed");
  EXPECT_EQ(payload_json("m0")["finished_at_ms"], 0);
}

TEST_F(MessageStatus, CombinedWriteFailureFallsBackToStatusOnly) {
  add_message("m1", "sess_1", "file", R"({"a":1})", "sending", "outgoing");
  test::LogCapture log;
  // The payload is encrypted when it is stored, so one forced failure stops the combined write of
  // payload and status. The status-only write that follows still goes through.
  core::testing::fail_next_encryptions(1);
  set("m1", "completed");
  // Resets the count so that a failure not used up here cannot hit a later write.
  core::testing::fail_next_encryptions(0);
  EXPECT_EQ(status("m1"), "completed");
  EXPECT_EQ(payload_json("m1"), json::parse(R"({"a":1})"));
  EXPECT_TRUE(log.contains("update_status_and_emit: payload+status write failed for m1:"));
  EXPECT_TRUE(log.contains("; falling back to status-only"));
  auto updates = drain_updates();
  ASSERT_EQ(updates.size(), 1U);
  // The event shows what is stored, without a finish time, because the write that would have added
  // it failed.
  EXPECT_EQ(updates[0].payload, R"({"a":1})");
}

TEST_F(MessageStatus, TerminalStatusChoosesReason) {
  // An empty code means that the caller gives no reason and leaves the choice to the status.
  struct Case {
    const char* status;
    std::optional<std::string_view> code;
    std::optional<std::string> expected_code;  // none: no error_reason
  };
  // A given code wins over the default of its status. Without one, both kinds of cancel and
  // "interrupted" have a default, while "failed" has none and stores no reason. "completed" stores
  // no reason even when a code is passed.
  const Case cases[] = {
      {"cancelled", std::nullopt, "USER_CANCELLED"},
      {"cancelled", "STALL_TIMEOUT", "STALL_TIMEOUT"},
      {"cancelled_by_peer", std::nullopt, "REMOTE_CANCELLED"},
      {"cancelled_by_peer", "OFFER_CANCELLED", "OFFER_CANCELLED"},
      {"interrupted", std::nullopt, "SESSION_DROPPED"},
      {"interrupted", "PEER_RESTARTED", "PEER_RESTARTED"},
      {"failed", std::nullopt, std::nullopt},
      {"failed", "FILE_WRITE_FAILED", "FILE_WRITE_FAILED"},
      {"completed", "FILE_WRITE_FAILED", std::nullopt},
  };
  // Statuses repeat in the table, so the ids are numbered, t0 to t8, to give each case its own
  // row.
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    add_message(id, "sess_1", "file", "{}", "sending", "outgoing");
    update_terminal_status_and_emit(db(), events_, id, "sess_1", known(c.status), c.code);
    const json p = payload_json(id);
    EXPECT_EQ(status(id), c.status);
    EXPECT_TRUE(p.contains("finished_at_ms")) << id;
    if (c.expected_code) {
      // The code also serves as the message, for example
      // {"code":"USER_CANCELLED","message":"USER_CANCELLED"}.
      EXPECT_EQ(p["error_reason"], (json{{"code", *c.expected_code}, {"message", *c.expected_code}})) << c.status;
    } else {
      EXPECT_FALSE(p.contains("error_reason")) << c.status;
    }
  }
  // The events pile up over the loop and are drained once, which shows one event per case.
  EXPECT_EQ(drain_updates().size(), std::size(cases));
}

TEST_F(MessageStatus, ErrorWriterKeepsSpecificReasonAndAlwaysWrites) {
  add_message("m1", "sess_1", "file", R"({"error_reason":{"code":"FRAME_IO_TIMEOUT","message":"t"},"x":1})", "sending",
              "outgoing");
  // SESSION_DROPPED is a general reason and gives way to the FRAME_IO_TIMEOUT already stored, but
  // the status and the finish time are written all the same.
  update_status_with_error_and_emit(db(), events_, "m1", "sess_1", core::MessageStatus::Interrupted, "SESSION_DROPPED",
                                    "SESSION_DROPPED");
  json p = payload_json("m1");
  EXPECT_EQ(status("m1"), "interrupted");
  EXPECT_EQ(p["error_reason"]["code"], "FRAME_IO_TIMEOUT");
  EXPECT_TRUE(p.contains("finished_at_ms"));
  const std::uint64_t stamp = p["finished_at_ms"];

  // A specific code does replace the earlier reason, code and message together, while the finish
  // time from the first call stays.
  update_status_with_error_and_emit(db(), events_, "m1", "sess_1", core::MessageStatus::Failed, "FILE_WRITE_FAILED",
                                    "disk");
  p = payload_json("m1");
  EXPECT_EQ(p["error_reason"], (json{{"code", "FILE_WRITE_FAILED"}, {"message", "disk"}}));
  EXPECT_EQ(p["finished_at_ms"], stamp);
  EXPECT_EQ(status("m1"), "failed");

  // A missing message: nothing stored, the event still carries the payload it would have had.
  update_status_with_error_and_emit(db(), events_, "ghost", "sess_1", core::MessageStatus::Failed, "SENDER_FAILED",
                                    "m");
  auto updates = drain_updates();
  ASSERT_EQ(updates.size(), 3U);
  EXPECT_EQ(updates[1].payload, message("m1")->payload);
  // Events come in call order, so index 2 belongs to "ghost". A plain status update sends an empty
  // payload for a missing message; this writer sends the reason and the finish time.
  const json ghost = json::parse(updates[2].payload);
  EXPECT_EQ(ghost["error_reason"]["code"], "SENDER_FAILED");
  EXPECT_TRUE(ghost.contains("finished_at_ms"));
}

TEST_F(MessageStatus, FinalizeCompletedMovesThumbnailAndRecordsSavedFile) {
  // Both thumbnail members are present, so the test can tell a move over the old value from one
  // that only fills a gap.
  add_message("in1", "sess_1", "file",
              R"({"file_name":"a.jpg","pending_thumbnail_path":"in1.jpg","thumbnail_path":"old.jpg",)"
              R"("error_reason":{"code":"X","message":"y"}})",
              "accepted");
  ASSERT_TRUE(finalize_incoming_message(db(), events_, "in1", "sess_1", "a (1).jpg", root() / "recv" / "a (1).jpg",
                                        core::MessageStatus::Completed, "FILE_WRITE_FAILED"));
  const json p = payload_json("in1");
  EXPECT_EQ(status("in1"), "completed");
  EXPECT_EQ(p["saved_name"], "a (1).jpg");
  EXPECT_EQ(p["saved_path"], (root() / "recv" / "a (1).jpg").string());
  // On completion the pending thumbnail takes the place of old.jpg and its own member is removed,
  // so the payload names a single thumbnail.
  EXPECT_EQ(p["thumbnail_path"], "in1.jpg");
  EXPECT_FALSE(p.contains("pending_thumbnail_path"));
  // Completed with a code writes no reason; the earlier one stays.
  EXPECT_EQ(p["error_reason"]["code"], "X");
  EXPECT_TRUE(p.contains("finished_at_ms"));
  auto updates = drain_updates();
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0].payload, message("in1")->payload);
}

// Without completion the thumbnail stays pending, the code passed in becomes the reason, and the
// finish time 7 stays as it was.
TEST_F(MessageStatus, FinalizeFailureKeepsPendingThumbnailAndSetsReason) {
  add_message("in2", "sess_1", "file", R"({"pending_thumbnail_path":"in2.jpg","finished_at_ms":7})", "accepted");
  ASSERT_TRUE(finalize_incoming_message(db(), events_, "in2", "sess_1", "b", root() / "b",
                                        core::MessageStatus::Interrupted, "STALL_TIMEOUT"));
  const json p = payload_json("in2");
  EXPECT_EQ(p["pending_thumbnail_path"], "in2.jpg");
  EXPECT_FALSE(p.contains("thumbnail_path"));
  EXPECT_EQ(p["error_reason"], (json{{"code", "STALL_TIMEOUT"}, {"message", "STALL_TIMEOUT"}}));
  EXPECT_EQ(p["finished_at_ms"], 7);
}

TEST_F(MessageStatus, FinalizeRefusals) {
  // Finalizing is stricter than a status update: an array payload makes it return false and is
  // left as it is, where the status writer would replace it. An unknown id is refused too, and
  // neither sends an event.
  add_message("arr", "sess_1", "file", "[1]", "accepted");
  add_message("bad", "sess_1", "file", "{{", "accepted");
  EXPECT_FALSE(finalize_incoming_message(db(), events_, "arr", "sess_1", "n", "/x/n", core::MessageStatus::Completed,
                                         std::nullopt));
  EXPECT_FALSE(finalize_incoming_message(db(), events_, "ghost", "sess_1", "n", "/x/n", core::MessageStatus::Completed,
                                         std::nullopt));
  EXPECT_EQ(status("arr"), "accepted");
  EXPECT_EQ(message("arr")->payload, "[1]");
  EXPECT_TRUE(drain_updates().empty());

  // Text that does not parse becomes an object holding only the edits.
  ASSERT_TRUE(finalize_incoming_message(db(), events_, "bad", "sess_1", "n", "/x/n", core::MessageStatus::Completed,
                                        std::nullopt));
  const json p = payload_json("bad");
  // The three members are saved_name, saved_path and finished_at_ms.
  EXPECT_EQ(p.size(), 3U);
  EXPECT_EQ(p["saved_path"], "/x/n");

  // A path that is not UTF-8 is written with replacement characters.
  add_message("raw", "sess_1", "file", "{}", "accepted");
  // The byte 0xFF cannot occur in UTF-8, and nlohmann::json by default throws when it dumps such a
  // string. The byte becomes U+FFFD, which is EF BF BD in UTF-8.
  ASSERT_TRUE(finalize_incoming_message(db(), events_, "raw", "sess_1", "n", std::filesystem::path("/x/\xff.bin"),
                                        core::MessageStatus::Completed, std::nullopt));
  EXPECT_EQ(payload_json("raw")["saved_path"], "/x/\xEF\xBF\xBD.bin");
}

TEST_F(MessageStatus, StatisticsWritersReplaceTheirMemberOnly) {
  add_message("f1", "sess_1", "file", R"({"folder_stats":{"old":1},"is_folder":true})", "completed", "outgoing");
  // The values follow the field order: 3 files succeeded, 1 failed, 2 folders succeeded, 0 failed,
  // then the bytes, the start and the end. The old folder_stats object is replaced whole, so its
  // "old" member is gone.
  persist_folder_stats(db(), "f1", FolderStats{3, 1, 2, 0, 4096, 1000, 2000});
  json p = payload_json("f1");
  EXPECT_EQ(p["folder_stats"], json::parse(R"({"succeeded_files":3,"failed_files":1,"succeeded_folders":2,)"
                                           R"("failed_folders":0,"bytes_succeeded":4096,"started_at_ms":1000,)"
                                           R"("finished_at_ms":2000})"));
  EXPECT_EQ(p["is_folder"], true);
  EXPECT_EQ(status("f1"), "completed");

  // An array payload becomes an object here too, so the byte count has a place to go.
  add_message("s1", "sess_1", "file", "[]", "completed", "outgoing");
  persist_single_file_bytes_succeeded(db(), "s1", 123);
  EXPECT_EQ(payload_json("s1"), json::parse(R"({"bytes_succeeded":123})"));
  // A missing message is passed over without a result the caller could check, and these writers
  // send no event.
  persist_single_file_bytes_succeeded(db(), "ghost", 1);
  EXPECT_TRUE(drain_updates().empty());

  test::LogCapture log;
  // One failure for each of the two calls below; both log it and leave the stored payload alone.
  core::testing::fail_next_encryptions(2);
  persist_folder_stats(db(), "f1", FolderStats{});
  persist_single_file_bytes_succeeded(db(), "s1", 9);
  core::testing::fail_next_encryptions(0);
  EXPECT_TRUE(log.contains("persist_folder_stats: update_message_payload failed:"));
  EXPECT_TRUE(log.contains("persist_single_file_bytes_succeeded: db write failed for s1:"));
  EXPECT_EQ(payload_json("s1")["bytes_succeeded"], 123);
}

// Several writers of one message at the same moment: every member each of them sets survives.
TEST_F(MessageStatus, ConcurrentUpdatesOfOneMessageKeepEveryMember) {
  // A single round may happen to run in a harmless order, so the race is repeated on a fresh
  // message each time.
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) {
    add_message("c" + std::to_string(i), "sess_1", "file", R"({"task_id":"t"})", "accepted");
  }
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "c" + std::to_string(i);
    // The count must equal the number of threads started below: with fewer arrivals than 4 they
    // would all wait forever.
    std::latch start(4);
    auto go = [&](auto fn) {
      // fn is copied because go may return, ending its parameter, before the new thread runs. The
      // latch and the id are used by reference and outlive the threads thanks to the joins below.
      return std::thread([&, fn] {
        start.arrive_and_wait();
        fn();
      });
    };
    std::thread a = go([&] {
      finalize_incoming_message(db(), events_, id, "sess_1", "saved.bin", "/recv/saved.bin",
                                core::MessageStatus::Completed, std::nullopt);
    });
    std::thread b = go([&] { persist_single_file_bytes_succeeded(db(), id, 77); });
    std::thread c = go([&] { persist_folder_stats(db(), id, FolderStats{1, 0, 0, 0, 77, 1, 2}); });
    std::thread d = go(
        [&] { update_status_with_error_and_emit(db(), events_, id, "sess_1", core::MessageStatus::Failed, "X", "x"); });
    a.join();
    b.join();
    c.join();
    d.join();
    // The status is not checked, since it depends on whether a or d writes last. The reason
    // survives either order: finalizing as completed keeps one already stored, and a later failure
    // writes its own.
    const json p = payload_json(id);
    EXPECT_EQ(p.value("saved_path", ""), "/recv/saved.bin") << id;
    EXPECT_EQ(p.value("bytes_succeeded", 0), 77) << id;
    EXPECT_TRUE(p.contains("folder_stats")) << id;
    EXPECT_TRUE(p.contains("error_reason")) << id;
    EXPECT_EQ(p.value("task_id", ""), "t") << id;
  }
}

TEST_F(MessageStatus, PayloadGuardSerialisesOneIdOnly) {
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        MessagePayloadGuard guard("same");
        // If two threads could hold the guard for "same" together, one of them would see 2 here.
        const int now = ++inside;
        // Reading the maximum and storing it are two separate steps, so this line also relies on
        // the guard.
        max_inside = std::max(max_inside.load(), now);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  // Another id is not held up by a guard of the first.
  MessagePayloadGuard outer("a");
  // With one lock shared by all ids this thread would wait for outer, which is released only after
  // the join, and the test would hang.
  std::thread other([] { MessagePayloadGuard inner("b"); });
  other.join();
}

}  // namespace
}  // namespace vantorile::service
