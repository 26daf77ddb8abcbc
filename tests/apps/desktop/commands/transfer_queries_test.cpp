// The transfer queries through the dispatcher, over hand-built contexts and a real store.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "service/transfer/recv_file_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::desktop::commands {
namespace {

using service::TerminalKind;
using service::TransferState;
using testing::CommandsFixture;

// The queries draw on two sources: contexts in the live table and, for folder statistics, the
// manifest and message in the store. The helpers fill one or the other, so each test decides which
// source has to answer.
class TransferQueries : public CommandsFixture {
 protected:
  // The table holds shared contexts, so a test can change one after inserting it and the next
  // query sees the change.
  service::TransferCtxTable& table() { return *service().transfer_ctxs(); }

  // Returns the raw JSON text, which lets tests check the order of keys as well as the values. An
  // error gets a prefix that is not JSON, so a test that parses the answer fails instead of
  // reading it as data.
  std::string answer(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto a = call_text(name, std::move(args));
    if (!a) return "<error> " + a.error();
    return *a;
  }

  // No folder is given, which makes this a single-file send of 10 bytes. It is left in its
  // starting state, pending.
  std::shared_ptr<service::TransferCtx> file_send(const std::string& task_id) {
    return service::new_outgoing(task_id, "msg_" + task_id, "sess_1", "/tmp/a.bin", "a.bin", std::nullopt, 10);
  }

  // The parent id ties the file to its folder, and the message id is the folder's too, because the
  // children have no message of their own.
  std::shared_ptr<service::TransferCtx> received_child(const std::string& task_id, const std::string& parent,
                                                       const std::string& name, std::uint64_t done,
                                                       std::uint64_t size) {
    service::IncomingFileParams p;
    p.task_id = task_id;
    p.message_id = "msg_" + parent;
    p.session_id = "sess_1";
    p.parent_task_id = parent;
    p.display_name = name;
    p.final_name = name;
    // The progress sender starts out with done and size as its current payload. The worker list
    // reads them from there: 50 and 300 for task_f2 come back as bytes_sent and total_bytes.
    p.progress_tx = std::make_shared<service::RecvProgressSender>(
        service::ProgressTx(service::TransferProgressPayload{task_id, 0, 0, done, size}));
    return service::new_incoming_file(std::move(p));
  }

  // A folder send of two files with both children in flight.
  std::shared_ptr<service::TransferCtx> folder_send(const std::string& task_id) {
    // The figures are chosen to be told apart: the files add up to 100 + 300 = 400, 50 bytes are
    // already settled, and 40 and 70 are under way. The state is then moved from pending to
    // active, which the summary reports as "transferring".
    service::OutgoingFolder folder;
    folder.folder_name = "photos";
    folder.files = {{"task_c1", "a.jpg", 100, 0}, {"task_c2", "b/c.jpg", 300, 0}};
    folder.progress = std::make_shared<service::FolderProgress>(2);
    folder.progress->bytes_succeeded = 50;
    folder.progress->succeeded_files = 1;
    folder.progress->children["task_c1"] = {"a.jpg", 40, 100};
    folder.progress->children["task_c2"] = {"b/c.jpg", 70, 300};
    auto ctx =
        service::new_outgoing(task_id, "msg_" + task_id, "sess_1", "/tmp/photos", "photos", std::move(folder), 400);
    (void)service::compare_and_set_state(*ctx, TransferState::pending(), TransferState::active());
    return ctx;
  }

  // A stored folder offer: its manifest and its message in conversation sess_s.
  void store_folder(const std::string& task_id, const std::string& status, const std::string& direction,
                    nlohmann::json payload_extra = nlohmann::json::object()) {
    // The session goes in before the manifest and the message that name it. Being an upsert, it
    // also lets one test store several folders in the same conversation.
    ASSERT_TRUE(store().upsert_session(core::SessionRecord{"sess_s", "device_b", std::nullopt, std::nullopt, false}));
    // The negative size is deliberate: file "c" still counts as a file but adds no bytes, so the
    // totals are three files and 100 + 250 = 350 bytes. The two empty directories are the folder's
    // two subfolders.
    nlohmann::json manifest = {{"files",
                                {{{"relative_path", "a"}, {"size", 100}},
                                 {{"relative_path", "b"}, {"size", 250}},
                                 {{"relative_path", "c"}, {"size", -5}}}},
                               {"empty_dirs", {"x", "y"}}};
    ASSERT_TRUE(store().store_folder_manifest(task_id, "sess_s", manifest.dump()));
    nlohmann::json payload = {{"task_id", task_id}, {"is_folder", true}, {"file_name", "photos"}};
    // Extra keys are merged over the basic ones, which is how a test adds a folder_stats block.
    payload.update(payload_extra);
    add_message("msg_" + task_id, "file", payload, status, direction, "2026-01-01T10:00:00+01:00");
  }

  // Status and direction are stored beside the payload, not in it, and the rebuilt summary repeats
  // both. A failed insert ends only this helper, not the calling test.
  void add_message(const std::string& id, const std::string& type, const nlohmann::json& payload,
                   const std::string& status, const std::string& direction, const std::string& created_at) {
    auto r = store().insert_message(
        test::new_message(core::MessageRecord{id, "sess_s", type, payload.dump(), status, created_at, direction}));
    ASSERT_TRUE(r) << r.error().display();
  }
};

TEST_F(TransferQueries, AnEmptyTableAnswersNothingActive) {
  EXPECT_EQ(answer("has_active_transfers"), "false");
  EXPECT_EQ(answer("get_active_transfer_count"), "0");
  // An unknown task is not an error: the summary is null and the worker list is an empty array.
  EXPECT_EQ(answer("get_folder_transfer_stats", {{"taskId", "task_x"}}), "null");
  EXPECT_EQ(answer("list_folder_workers", {{"taskId", "task_x"}}), "[]");
}

TEST_F(TransferQueries, APendingOfferCountsAndATerminalOneDoesNot) {
  auto offer = file_send("task_1");
  table().insert(offer);
  EXPECT_EQ(answer("has_active_transfers"), "true");
  EXPECT_EQ(answer("get_active_transfer_count"), "1");
  // A live single-file send has no folder summary, and no stored manifest either.
  EXPECT_EQ(answer("get_folder_transfer_stats", {{"taskId", "task_1"}}), "null");

  // The context stays in the table. Its terminal state alone takes it out of the count, without a
  // removal.
  ASSERT_TRUE(service::enter_terminal(*offer, TerminalKind::Completed));
  EXPECT_EQ(answer("has_active_transfers"), "false");
  EXPECT_EQ(answer("get_active_transfer_count"), "0");
}

TEST_F(TransferQueries, AReceivedFolderCountsOnceAndListsItsThreeFiles) {
  auto folder = service::new_incoming("task_f", "msg_f", "sess_1", "photos", "/tmp/photos", 600,
                                      {"task_f1", "task_f2", "task_f3"}, 1);
  // The folder's own counter says 150 although its children below hold 200 + 50 = 250, so the
  // check at the end shows that a received folder's summary comes from this counter and not from a
  // sum over the children.
  folder->incoming_folder()->bytes_transferred = 150;
  folder->incoming_folder()->succeeded_files = 1;
  table().insert(folder);
  table().insert(received_child("task_f1", "task_f", "a.jpg", 200, 200));
  table().insert(received_child("task_f2", "task_f", "sub/b.jpg", 50, 300));
  auto third = received_child("task_f3", "task_f", "sub/c.jpg", 0, 100);
  // A settled child still in the table is still listed.
  ASSERT_TRUE(service::enter_terminal(*third, TerminalKind::Completed));
  table().insert(third);
  // A single file received without a parent counts on its own.
  auto single = received_child("task_s", "", "x.bin", 0, 10);
  // The helper sets a parent id on each context it builds. Removing it turns this one into a file
  // received on its own.
  single->incoming_file()->parent_task_id.reset();
  table().insert(single);

  // Five contexts are in the table, but the three children are covered by their folder: one folder
  // and one single file make 2.
  EXPECT_EQ(answer("get_active_transfer_count"), "2");
  auto workers = nlohmann::json::parse(answer("list_folder_workers", {{"taskId", "task_f"}}));
  ASSERT_EQ(workers.size(), 3u);
  // Keyed by child id, so the test does not depend on the order in which the workers are listed.
  std::map<std::string, nlohmann::json> by_child;
  for (const auto& w : workers) by_child[w.at("child_task_id")] = w;
  // The text is dumped again from a parsed object, and nlohmann::json sorts keys by name. The
  // alphabetical order here therefore says nothing about the order in the command's own answer.
  EXPECT_EQ(by_child.at("task_f2").dump(),
            R"({"bytes_per_sec":0,"bytes_sent":50,"child_task_id":"task_f2","current_file_name":"sub/b.jpg",)"
            R"("task_id":"task_f","total_bytes":300,"worker_id":0})");
  EXPECT_EQ(by_child.at("task_f3").at("current_file_name"), "sub/c.jpg");

  auto stats = nlohmann::json::parse(answer("get_folder_transfer_stats", {{"taskId", "task_f"}}));
  EXPECT_EQ(stats.at("direction"), "incoming");
  EXPECT_EQ(stats.at("status"), "transferring");
  EXPECT_EQ(stats.at("total_files"), 3);
  EXPECT_EQ(stats.at("total_folders"), 1);
  EXPECT_EQ(stats.at("succeeded_files"), 1);
  EXPECT_EQ(stats.at("total_bytes"), 600);
  EXPECT_EQ(stats.at("bytes_transferred"), 150);
}

TEST_F(TransferQueries, AFolderSendSumsItsChildrenInFlight) {
  table().insert(folder_send("task_o"));
  const auto text = answer("get_folder_transfer_stats", {{"taskId", "task_o"}});
  auto stats = nlohmann::json::parse(text);
  EXPECT_EQ(stats.at("direction"), "outgoing");
  EXPECT_EQ(stats.at("status"), "transferring");
  EXPECT_EQ(stats.at("total_files"), 2);
  EXPECT_EQ(stats.at("total_folders"), 2);
  EXPECT_EQ(stats.at("total_bytes"), 400);
  EXPECT_EQ(stats.at("bytes_succeeded"), 50);
  // Settled bytes plus what each child has sent so far, 160 in all, while bytes_succeeded above
  // stays at the settled 50.
  EXPECT_EQ(stats.at("bytes_transferred"), 50 + 40 + 70);
  // Checked on the raw text because parsing loses the order of the keys.
  EXPECT_TRUE(text.starts_with(R"({"task_id":"task_o","direction":"outgoing","status":"transferring",)")) << text;

  auto workers = nlohmann::json::parse(answer("list_folder_workers", {{"taskId", "task_o"}}));
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers[0].at("child_task_id"), "task_c1");
  EXPECT_EQ(workers[0].at("bytes_sent"), 40);
  EXPECT_EQ(workers[1].at("current_file_name"), "b/c.jpg");
}

TEST_F(TransferQueries, TheInFlightSumSaturates) {
  auto ctx = folder_send("task_o");
  auto& p = *ctx->outgoing()->folder->progress;
  // With plain 64-bit addition, max - 10, max and the 70 of the second child would wrap round to
  // 58, and a nearly finished folder would seem to start again. The sum has to stop at the maximum
  // instead.
  p.bytes_succeeded = std::numeric_limits<std::uint64_t>::max() - 10;
  p.children["task_c1"].bytes_sent = std::numeric_limits<std::uint64_t>::max();
  table().insert(ctx);
  auto stats = nlohmann::json::parse(answer("get_folder_transfer_stats", {{"taskId", "task_o"}}));
  EXPECT_EQ(stats.at("bytes_transferred").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(TransferQueries, TheLiveStatusFollowsTheTerminalKind) {
  // Eight kinds map to six words: a dropped session and both timeouts all read as "interrupted",
  // while a local and a peer cancellation stay distinct.
  const std::vector<std::pair<TerminalKind, std::string>> cases = {
      {TerminalKind::Completed, "completed"},
      {TerminalKind::CancelledByLocal, "cancelled"},
      {TerminalKind::CancelledByPeer, "cancelled_by_peer"},
      {TerminalKind::Rejected, "rejected"},
      {TerminalKind::Failed, "failed"},
      {TerminalKind::SessionDropped, "interrupted"},
      {TerminalKind::PauseTimeout, "interrupted"},
      {TerminalKind::NetworkUnstableTimeout, "interrupted"},
  };
  for (const auto& [kind, status] : cases) {
    // Each round inserts a new context under the same task id, and it must replace the one before.
    // If the old one stayed, the second round would still read "completed".
    auto ctx = folder_send("task_o");
    ASSERT_TRUE(service::enter_terminal(*ctx, kind));
    table().insert(ctx);
    auto stats = nlohmann::json::parse(answer("get_folder_transfer_stats", {{"taskId", "task_o"}}));
    EXPECT_EQ(stats.at("status"), status);
  }
}

TEST_F(TransferQueries, AFinishedFolderIsRebuiltFromTheStoreWithTheDefaults) {
  store_folder("task_done", "completed", "outgoing");
  // Nothing is in the live table and the payload has no folder_stats, so a completed folder is
  // taken to have succeeded in full: all 3 files, both folders and all 350 bytes. The unknown
  // times are 0.
  EXPECT_EQ(answer("get_folder_transfer_stats", {{"taskId", "task_done"}}),
            R"({"task_id":"task_done","direction":"outgoing","status":"completed","total_files":3,)"
            R"("total_folders":2,"succeeded_files":3,"failed_files":0,"succeeded_folders":2,"failed_folders":0,)"
            R"("total_bytes":350,"bytes_succeeded":350,"bytes_transferred":350,"started_at_ms":0,"finished_at_ms":0})");

  store_folder("task_bad", "failed", "incoming");
  // For a failed folder the totals still come from the manifest, but no success is assumed. The
  // failed counters stay 0 as well, since nothing stored says how many files failed.
  EXPECT_EQ(answer("get_folder_transfer_stats", {{"taskId", "task_bad"}}),
            R"({"task_id":"task_bad","direction":"incoming","status":"failed","total_files":3,)"
            R"("total_folders":2,"succeeded_files":0,"failed_files":0,"succeeded_folders":0,"failed_folders":0,)"
            R"("total_bytes":350,"bytes_succeeded":0,"bytes_transferred":0,"started_at_ms":0,"finished_at_ms":0})");
}

TEST_F(TransferQueries, StoredFolderStatsWinOverTheDefaults) {
  // Each value is judged on its own, so the two unusable ones at the end do not discard the good
  // ones beside them.
  store_folder("task_st", "completed", "incoming",
               {{"folder_stats",
                 {{"succeeded_files", 2},
                  {"failed_files", 1},
                  {"bytes_succeeded", 300},
                  {"started_at_ms", 17},
                  {"finished_at_ms", 99},
                  {"failed_folders", -1},
                  {"succeeded_folders", "2"}}}});
  auto stats = nlohmann::json::parse(answer("get_folder_transfer_stats", {{"taskId", "task_st"}}));
  EXPECT_EQ(stats.at("succeeded_files"), 2);
  EXPECT_EQ(stats.at("failed_files"), 1);
  EXPECT_EQ(stats.at("bytes_succeeded"), 300);
  // Follows the stored bytes_succeeded, not the manifest's total of 350.
  EXPECT_EQ(stats.at("bytes_transferred"), 300);
  EXPECT_EQ(stats.at("started_at_ms"), 17);
  EXPECT_EQ(stats.at("finished_at_ms"), 99);
  // Values that are not non-negative integers take the defaults.
  EXPECT_EQ(stats.at("failed_folders"), 0);
  // This 2 is the default for a completed folder with two subfolders. The payload's "2" is a text
  // and is not converted.
  EXPECT_EQ(stats.at("succeeded_folders"), 2);
}

// The folder's message is found by its task, however many messages came after it (the summary
// once looked through the newest 500 only and answered null for an older folder).
TEST_F(TransferQueries, AFolderMessageBehindManyNewerOnesStillAnswers) {
  store_folder("task_old", "completed", "outgoing");
  // The 500 texts run from 10:00:00 to 10:08:19 on a later day than the folder's message, which
  // leaves it as the 501st counted from the newest.
  for (int i = 0; i < 500; ++i) {
    add_message(fmt::format("msg_t{}", i), "text", {{"text", "hi"}}, "sent", "outgoing",
                fmt::format("2026-02-01T10:{:02}:{:02}+01:00", i / 60, i % 60));
  }
  auto stats = nlohmann::json::parse(answer("get_folder_transfer_stats", {{"taskId", "task_old"}}));
  // Checked first because at() on a null answer would throw, and the failure would then not show
  // what was answered.
  ASSERT_TRUE(stats.is_object()) << stats.dump();
  EXPECT_EQ(stats.at("direction"), "outgoing");
  EXPECT_EQ(stats.at("status"), "completed");
  EXPECT_EQ(stats.at("total_files"), 3);
}

}  // namespace
}  // namespace vantorile::desktop::commands
