/*
 * Pins how an incoming offer is prepared, matched and stored. Pure text helpers shape an offer's
 * payload for the window and for its preview; store-backed tests then follow a retried offer onto
 * the message row it already has, and a folder manifest into the store and onto its offer.
 * Manifests that wait in memory are tested with a clock moved by hand, so age limits need no
 * sleeping. Most tests walk a table of cases under SCOPED_TRACE, so a failure names its row.
 */
#include "service/event_bridge/offer_intake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/accepted_folders.hpp"
#include "tests/service/store_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::service {
namespace {

using nlohmann::json;

// Slimming applies only when the type is "file" and the payload is an object whose is_folder is
// the boolean true. Then files and empty_dirs go, and file_count is filled from the list's length
// unless it is already there: three files give 3, while a stated 5 stays 5 beside a one-entry
// list. When files is the number 7 there is nothing to count, so no file_count appears.
TEST(OfferIntake, WindowCopyDropsAFoldersFileLists) {
  struct Case {
    const char* name;
    std::string type;
    std::string in;
    std::string out;  // exact text
  };
  const Case cases[] = {
      {"folder without file_count", "file",
       R"({"is_folder":true,"files":[{"path":"a"},{"path":"b"},{"path":"c"}],"empty_dirs":["e"],"task_id":"t"})",
       R"({"file_count":3,"is_folder":true,"task_id":"t"})"},
      {"folder keeps its file_count", "file", R"({"is_folder":true,"file_count":5,"files":[{"path":"a"}]})",
       R"({"file_count":5,"is_folder":true})"},
      {"folder whose files is no list", "file", R"({"is_folder":true,"files":7,"empty_dirs":[]})",
       R"({"is_folder":true})"},
      {"single file unchanged", "file", R"({"task_id":"t","files":[1]})", R"({"task_id":"t","files":[1]})"},
      {"is_folder as text is no folder", "file", R"({"is_folder":"true","files":[1]})",
       R"({"is_folder":"true","files":[1]})"},
      {"text message unchanged", "text", R"({"is_folder":true,"files":[1]})", R"({"is_folder":true,"files":[1]})"},
      {"not JSON unchanged", "file", "not json", "not json"},
      {"folder array form unchanged", "file", "[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is on text, not on parsed JSON. nlohmann::json writes object keys in sorted
    // order, so the single-file case, with task_id before files, would fail if an unchanged
    // payload were parsed and dumped again instead of being returned as it came.
    EXPECT_EQ(slim_offer_payload(c.type, c.in), c.out);
  }
}

// A text preview is cut at 100 characters. The long input has 150 characters in 300 bytes and must
// yield 100 characters in 200 bytes; a cut at 100 bytes would leave only 50 of them.
TEST(OfferIntake, PreviewTextByTypeCountsCharactersNotBytes) {
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "é";  // two bytes each
  std::string first_100;
  for (int i = 0; i < 100; ++i) first_100 += "é";
  struct Case {
    const char* name;
    std::string type;
    json payload;
    std::string preview;
  };
  // A missing or non-text "text" field gives an empty preview, not an exception. Types other than
  // text and file give "[message]" whatever the payload holds: the image case has a text field
  // that must be ignored, and the error case passes an array, on which a lookup by key would
  // throw.
  const Case cases[] = {
      {"long text", "text", json{{"text", long_text}}, first_100},
      {"short text", "text", json{{"text", "hi"}}, "hi"},
      {"text without text", "text", json::object(), ""},
      {"text whose text is a number", "text", json{{"text", 5}}, ""},
      {"file", "file", json{{"file_name", "a.txt"}}, "[a.txt]"},
      {"file without a name", "file", json::object(), "[file]"},
      {"image", "image", json{{"text", "x"}}, "[message]"},
      {"screenshot", "screenshot", json::object(), "[message]"},
      {"ack", "ack", json::object(), "[message]"},
      {"error", "error", json::array(), "[message]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(incoming_preview_text(c.type, c.payload), c.preview);
  }
}

class RetryRefreshTest : public testing::StoreFixture {};

TEST_F(RetryRefreshTest, AKnownTaskRewritesItsIncomingMessageOnly) {
  add_session("sess_1", "device_b");
  add_message("m_old", "sess_1", "file", R"({"task_id":"t1","file_name":"a"})", "interrupted");
  add_message("m_out", "sess_1", "file", R"({"task_id":"t2"})", "failed", "outgoing");
  const std::string fresh = R"({"task_id":"t1","file_name":"b"})";

  // The retry arrives under a new envelope id, m_new, but the result must name the existing row,
  // m_old. That row goes from interrupted back to received and takes the fresh payload, so the
  // file name changes from a to b.
  auto r = refresh_retry_file_message(db(), "file", "sess_1", json::parse(fresh), "m_new", fresh);
  EXPECT_TRUE(r.refreshed);
  EXPECT_EQ(r.message_id, "m_old");
  EXPECT_EQ(message("m_old")->status, "received");
  EXPECT_EQ(json::parse(message("m_old")->payload)["file_name"], "b");

  struct Case {
    const char* name;
    std::string type;
    std::string session;
    json payload;
  };
  // Each case breaks one condition of the match: direction, session, message type, or a usable
  // task id. A numeric task_id must count as none rather than throw. On a miss the envelope's own
  // id comes back, so message_id is filled either way.
  const Case misses[] = {
      {"an outgoing message of that task", "file", "sess_1", json{{"task_id", "t2"}}},
      {"another conversation", "file", "sess_2", json{{"task_id", "t1"}}},
      {"not a file", "image", "sess_1", json{{"task_id", "t1"}}},
      {"no task id", "file", "sess_1", json{{"file_name", "a"}}},
      {"task id not text", "file", "sess_1", json{{"task_id", 1}}},
  };
  for (const auto& c : misses) {
    SCOPED_TRACE(c.name);
    auto m = refresh_retry_file_message(db(), c.type, c.session, c.payload, "m_env", c.payload.dump());
    EXPECT_FALSE(m.refreshed);
    EXPECT_EQ(m.message_id, "m_env");
  }
  // The t2 lookup above must not have touched the outgoing row that carries the same task id.
  EXPECT_EQ(message("m_out")->status, "failed");
}

// "Accepted before" comes only from what this device did: a status only its own acceptance
// writes, an acceptance still in memory, or the acceptance kept for the task in this conversation.
// Statuses the peer can cause on an offer nobody answered here (its cancel, error or task-state
// announcement, a dropped link) make the retry a new request with the peer's auto_accept dropped.
// A finished, refused, cancelled or recalled one is left alone.
TEST_F(RetryRefreshTest, OnlyWhatThisDeviceDidMakesARetryTakenAtOnce) {
  add_session("sess_1", "device_b");
  struct Case {
    const char* status;
    // Goes into the trace text only; it has no effect on the outcome.
    const char* caused_by;
    // Passed as the last argument of the refresh: the acceptance that is still in memory.
    bool accepted_live;
    const char* kept_for;  // the session an acceptance is kept for; none: nullptr
    bool refreshed;
    bool accepted_before;
    const char* status_after;
    const char* reason = nullptr;  // the stored error_reason code
  };
  // Status and reason count together: SESSION_DROPPED proves an earlier acceptance on an
  // interrupted row but not on a failed one, because a peer's error can carry the same code. A
  // kept acceptance counts only for sess_1, the session of the row. The last five rows show that
  // an ended offer stays as it is even with an acceptance kept for it.
  const Case cases[] = {
      {"interrupted", "a dropped link before an answer", false, nullptr, true, false, "received"},
      {"interrupted", "peer's announcement", false, nullptr, true, false, "received", "PEER_DECLARED_TERMINAL"},
      {"interrupted", "peer's STALL_TIMEOUT error", false, nullptr, true, false, "received", "STALL_TIMEOUT"},
      {"interrupted", "the link dropped under this device's receive", false, nullptr, true, true, "received",
       "SESSION_DROPPED"},
      {"interrupted", "the peer's restart met this device's answer", false, nullptr, true, true, "received",
       "PEER_RESTARTED"},
      {"failed", "peer's file_error naming a local code", false, nullptr, true, false, "received", "SESSION_DROPPED"},
      {"failed", "peer's file_error", false, nullptr, true, false, "received"},
      {"cancelled_by_peer", "peer's file_cancel", false, nullptr, true, false, "received"},
      {"expired", "the link dropped before an answer", false, nullptr, true, false, "received"},
      {"received", "nobody answered yet", false, nullptr, true, false, "received"},
      {"sending", "this device's answer", false, nullptr, true, true, "received"},
      {"accepted", "this device's answer", false, nullptr, true, true, "received"},
      {"transferring", "this device's running receive", false, nullptr, true, true, "received"},
      {"paused_local", "this device's pause of its receive", false, nullptr, true, true, "received"},
      {"paused_peer", "a pause of this device's running receive", false, nullptr, true, true, "received"},
      {"paused_network_unstable", "a pause of this device's running receive", false, nullptr, true, true, "received"},
      {"received", "an acceptance still in memory", true, nullptr, true, true, "received"},
      {"interrupted", "an acceptance still in memory", true, nullptr, true, true, "received"},
      {"expired", "the acceptance kept here", false, "sess_1", true, true, "received"},
      {"received", "the acceptance kept here", false, "sess_1", true, true, "received"},
      {"interrupted", "the acceptance kept here", false, "sess_1", true, true, "received"},
      {"cancelled_by_peer", "the acceptance kept here", false, "sess_1", true, true, "received"},
      {"expired", "an acceptance kept for another conversation", false, "sess_2", true, false, "received"},
      {"failed", "an acceptance kept for another conversation", false, "sess_2", true, false, "received"},
      {"completed", "the finished transfer", false, nullptr, false, false, "completed"},
      {"completed", "the finished transfer, acceptance kept", false, "sess_1", false, false, "completed"},
      {"rejected", "this device's user", false, nullptr, false, false, "rejected"},
      {"cancelled", "this device's user", false, "sess_1", false, false, "cancelled"},
      {"recalled", "the peer's recall", false, nullptr, false, false, "recalled"},
  };
  // All cases share one database and one session, so each needs its own message and task id. The
  // increment sits on the task line, which keeps the pairs aligned: m_0 with t_0, m_1 with t_1.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " by " + c.caused_by + (c.reason ? std::string(" ") + c.reason : ""));
    const std::string id = fmt::format("m_{}", n);
    const std::string task = fmt::format("t_{}", n++);
    json before = {{"task_id", task}, {"file_name", "old"}};
    // The reason is written into the stored payload of the old row, not into the fresh offer, so
    // the decision has to read it before the payload is replaced.
    if (c.reason) before["error_reason"] = {{"code", c.reason}, {"message", c.reason}};
    add_message(id, "sess_1", "file", before.dump(), c.status);
    if (c.kept_for) {
      ASSERT_TRUE(core::keep_accepted_folder(db(), task, {c.kept_for, "device_b", "/tmp/picked"}).has_value());
    }
    // The flag is set in every case, so whether it survives in the stored row depends on the
    // refresh alone.
    const json fresh = {{"task_id", task}, {"file_name", "new"}, {"auto_accept", true}};
    auto r = refresh_retry_file_message(db(), "file", "sess_1", fresh, "m_env", fresh.dump(), c.accepted_live);
    EXPECT_EQ(r.refreshed, c.refreshed);
    EXPECT_EQ(r.accepted_before, c.accepted_before);
    EXPECT_EQ(r.message_id, c.refreshed ? id : "m_env");
    EXPECT_EQ(message(id)->status, c.status_after);
    const json stored = json::parse(message(id)->payload);
    EXPECT_EQ(stored["file_name"], c.refreshed ? "new" : "old");
    // Only an offer taken at once keeps the peer's flag; the window shows any other as a request.
    EXPECT_EQ(stored.contains("auto_accept"), c.refreshed && c.accepted_before);
    // The returned payload must match what went into the row, including a dropped auto_accept.
    // Both are parsed first, so key order does not matter.
    if (c.refreshed) {
      EXPECT_EQ(json::parse(r.stored_payload), stored);
    }
  }
}

class StoreManifestTest : public testing::StoreFixture {};

// The return value tells whether an offer was updated, not whether the manifest was stored: the
// first call returns false and still leaves the manifest and its child link in the store.
TEST_F(StoreManifestTest, AppliesToTheOfferOrReportsItMissing) {
  add_session("sess_1", "device_b");
  const json payload = {{"action", "folder_manifest"},
                        {"task_id", "tf"},
                        {"files", json::array({{{"task_id", "c1"}, {"path", "x/a.txt"}, {"size", 3}}})}};
  std::vector<MessageUpdatedPayload> notified;
  auto notify = [&](const MessageUpdatedPayload& p) { notified.push_back(p); };

  // No offer yet: the manifest is stored all the same, nothing is applied.
  EXPECT_FALSE(store_folder_manifest(db(), notify, "sess_1", "tf", payload));
  EXPECT_TRUE(notified.empty());
  auto stored = db().get_folder_manifest("tf");
  // Two layers are checked: the outer one is the success of the query, the inner one whether a
  // manifest exists. Both must hold before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  // Only the file list and the empty directories are kept; action and task_id are left out, and an
  // absent empty_dirs is stored as an empty array.
  EXPECT_EQ(**stored, (json{{"files", payload["files"]}, {"empty_dirs", json::array()}}));
  EXPECT_EQ(db().get_folder_parent_task_id("c1").value(), std::optional<std::string>("tf"));

  // Once the offer is there it turns manifest_ready; its status stays.
  add_message("m_f", "sess_1", "file", R"({"task_id":"tf","is_folder":true,"manifest_ready":false})", "received");
  // The same session sends the same manifest again. This time the offer row exists, so the call
  // returns true and notifies exactly once, with the row's unchanged status.
  EXPECT_TRUE(store_folder_manifest(db(), notify, "sess_1", "tf", payload));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].message_id, "m_f");
  EXPECT_EQ(notified[0].status, "received");
  EXPECT_EQ(json::parse(notified[0].payload)["manifest_ready"], true);
  EXPECT_EQ(json::parse(message("m_f")->payload)["manifest_ready"], true);
}

// A folder's manifest belongs to the session it came on: another session can neither replace it
// nor claim its children for a folder of its own.
TEST_F(StoreManifestTest, AnotherSessionCannotReplaceAManifestOrTakeItsChildren) {
  add_session("sess_1", "device_b");
  add_session("sess_2", "device_c");
  const json own = {{"task_id", "tf"}, {"files", json::array({{{"task_id", "c1"}, {"path", "a.txt"}, {"size", 3}}})}};
  (void)store_folder_manifest(db(), {}, "sess_1", "tf", own);
  const json hijack = {{"task_id", "tf"}, {"files", json::array({{{"task_id", "c9"}, {"path", "evil"}, {"size", 1}}})}};
  test::LogCapture log;
  // False alone would not show a refusal, since a manifest stored without its offer also returns
  // false. The log line and the store checks further down tell the two apart.
  EXPECT_FALSE(store_folder_manifest(db(), {}, "sess_2", "tf", hijack));
  EXPECT_TRUE(log.contains("Refusing folder manifest for task=tf from session sess_2"));
  const json takes_child = {{"task_id", "tx"},
                            {"files", json::array({{{"task_id", "c1"}, {"path", "b.txt"}, {"size", 1}}})}};
  // The folder id tx is new here; what stands in the way is the child c1, which already belongs to
  // tf.
  EXPECT_FALSE(store_folder_manifest(db(), {}, "sess_2", "tx", takes_child));

  auto stored = db().get_folder_manifest("tf");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["files"], own["files"]);
  EXPECT_EQ(db().get_folder_parent_task_id("c1").value(), std::optional<std::string>("tf"));
  // The refused manifest must leave no trace, so its child c9 has no parent folder.
  EXPECT_EQ(db().get_folder_parent_task_id("c9").value(), std::nullopt);
  // The owning session may send it again.
  EXPECT_FALSE(store_folder_manifest(db(), {}, "sess_1", "tf", own));  // stored; its offer is not there
  EXPECT_EQ(db().get_folder_manifest_session_id("tf").value(), std::optional<std::string>("sess_1"));
}

// Time moves only when a test changes now. The function from fn() captures this, so the clock must
// outlive the table that holds it and must stay at the same address.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ManifestClock fn() {
    return [this] { return now; };
  }
};

TEST(PendingManifests, HeldUnder30SecondsForTheSameSessionOnly) {
  FakeClock clock;
  PendingManifests table(clock.fn());
  table.stash("t1", "sess_1", json{{"n", 1}});

  EXPECT_FALSE(table.take("t1", "sess_2").has_value());  // another session leaves it
  // The limit is exclusive: at 29,999 ms the manifest can still be taken, while at exactly 30 s,
  // as with t2 below, it is gone.
  clock.now += std::chrono::milliseconds(29'999);
  auto got = table.take("t1", "sess_1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["n"], 1);
  EXPECT_FALSE(table.take("t1", "sess_1").has_value());  // taken once

  table.stash("t2", "sess_1", json{{"n", 2}});
  clock.now += std::chrono::seconds(30);
  EXPECT_FALSE(table.take("t2", "sess_1").has_value());
  // An expired entry has to leave the table, not merely be withheld from take().
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingManifests, TheThirtyThirdEvictsTheOldestAndAReplacementEvictsNothing) {
  FakeClock clock;
  PendingManifests table(clock.fn());
  test::LogCapture logs;
  // Entries are stashed 10 ms apart: t0 at 0 ms, t31 at 310 ms, and the clock ends at 320 ms. That
  // is the age the eviction message gives for t0, and it is far below 30 s, so expiry plays no
  // part here.
  for (int i = 0; i < 32; ++i) {
    table.stash("t" + std::to_string(i), "s", json{{"n", i}});
    clock.now += std::chrono::milliseconds(10);
  }
  // The table is full, but t5 is already in it, so its manifest is replaced in place and the count
  // stays at 32.
  table.stash("t5", "s", json{{"n", 500}});  // a newer manifest of a held task
  EXPECT_EQ(table.size(), 32u);
  EXPECT_FALSE(logs.contains("pending_manifests cap reached"));

  // The first task beyond the 32 held ones. The oldest entry makes way, and the new one is kept.
  table.stash("t32", "s", json{{"n", 32}});
  EXPECT_EQ(table.size(), 32u);
  EXPECT_TRUE(logs.contains("pending_manifests cap reached (32); evicting oldest task_id=t0 (age=320ms)"));
  EXPECT_FALSE(table.take("t0", "s").has_value());
  // The replacement's value comes back, not the 5 stashed first.
  EXPECT_EQ((*table.take("t5", "s"))["n"], 500);
  EXPECT_TRUE(table.take("t32", "s").has_value());
}

}  // namespace
}  // namespace vantorile::service
