/*
 * Checks the repair that clears up after transfers which no longer run, both in the message store
 * and in the receive folder. Tests build partial files, manifests and message rows, describe the
 * running transfers in a LiveTransfers value, call fix_stale_transfers, and compare its count with
 * what is left. A partial is kept when its manifest names a task that a file or folder message, a
 * stored folder's index or a live transfer still holds. Rows left open by transfers that are not
 * live move to "interrupted" or "expired". The closing tests cover the path check of LiveTransfers
 * and the overloads that take the service and its own context table.
 */
#include "service/messages/stale_repair.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/db/accepted_folders.hpp"
#include "core/files/receive_folder.hpp"
#include "core/files/resume_manifest.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "tests/service/store_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::service {
namespace {

namespace fs = std::filesystem;

void write_entry(const fs::path& p, std::string_view content = "data") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A partial file with its manifest naming the task.
void partial_with_manifest(const fs::path& final_path, const std::string& task_id) {
  // For a.bin this gives a.bin.downloading, with a.bin.downloading.manifest beside it.
  const fs::path partial = core::partial_file_path(final_path);
  write_entry(partial, "part");
  auto m = core::create_resume_manifest(core::resume_manifest_path(partial), task_id, final_path.filename().string(),
                                        100, 10, 1);
  // A fatal failure in a helper leaves the helper only; the calling test runs on, though it is
  // marked as failed.
  ASSERT_TRUE(m) << m.error().display();
}

class StaleRepair : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_session("sess_1", "device_peer");
    add_session("sess_2", "device_other");
    recv_ = root() / "recv";
    fs::create_directories(recv_);
  }
  fs::path recv_;
};

TEST_F(StaleRepair, PreparedTreeKeepsWhatItMustKeep) {
  // Tasks the store knows, in whatever letter case the payload has them.
  add_message("in_known", "sess_1", "file", R"({"task_id":"TASK_Known","file_name":"known.bin"})", "completed");
  add_message("in_folder", "sess_1", "file", R"({"task_id":"task_folder_known"})", "completed");

  // The three pairs differ only in who knows the task: nobody, a stored message, or a running
  // transfer. task_known is stored as "TASK_Known", so the match must ignore letter case.
  partial_with_manifest(recv_ / "orphan.bin", "task_orphan");
  partial_with_manifest(recv_ / "known.bin", "task_known");
  partial_with_manifest(recv_ / "live.bin", "task_live_file");
  write_entry(recv_ / "broken.bin.downloading");
  // A manifest that cannot be read names no task, so nothing can claim the pair and it is removed.
  write_entry(recv_ / "broken.bin.downloading.manifest", "not a manifest header");
  // The suffix ".downloading.manifest" is itself 21 characters long, so this name is the suffix
  // with nothing before it. The 20-character name below lacks the leading dot and does not count
  // as a manifest.
  write_entry(recv_ / ".downloading.manifest", "21 bytes exactly?");
  write_entry(recv_ / ".downloading", "partial of the 21-byte manifest");
  write_entry(recv_ / "downloading.manifest", "20 bytes: no manifest");
  // Directly in the receive folder a partial without a manifest is left alone, while a subfolder
  // holding nothing but such partials is removed.
  write_entry(recv_ / "lone.bin.downloading");
  write_entry(recv_ / "finished.txt");
  fs::create_directories(recv_ / "empty_dir");
  fs::create_directories(recv_ / "only_dirs" / "a" / "b");
  // A subfolder goes as a whole when it holds only partials, manifests of unknown tasks and empty
  // directories, at any depth.
  partial_with_manifest(recv_ / "orphan_folder" / "sub" / "x.bin", "task_gone");
  write_entry(recv_ / "orphan_folder" / "y.bin.downloading");
  fs::create_directories(recv_ / "orphan_folder" / "empty");
  write_entry(recv_ / "lone_partials" / "z.downloading");
  // One finished file, even deep inside, keeps the whole folder, including the partial of the
  // unknown task next to it.
  partial_with_manifest(recv_ / "mixed_folder" / "gone.bin", "task_gone_2");
  write_entry(recv_ / "mixed_folder" / "deep" / "done.jpg");
  partial_with_manifest(recv_ / "known_folder" / "k.bin", "task_folder_known");
  partial_with_manifest(recv_ / "live_folder" / "l.bin", "task_live_folder");
  write_entry(recv_ / "linked_folder" / "p.downloading");
  // A symbolic link is not a partial, so it keeps its folder just as a finished file would.
  fs::create_symlink(recv_ / "finished.txt", recv_ / "linked_folder" / "link");

  // Transfers running in this process: one received file, one received folder.
  const core::CancellationToken token;
  auto live_file = new_incoming_file(IncomingFileParams{
      "task_live_file", "msg_live_file", "sess_1", std::nullopt, "live.bin", "live.bin", nullptr, std::nullopt,
      recv_ / "live.bin.downloading", recv_ / "live.bin", recv_ / "live.bin.downloading.manifest", nullptr, token, ""});
  auto live_folder =
      new_incoming("task_live_folder", "msg_live_folder", "sess_1", "live_folder", recv_ / "live_folder", 100, {}, 0);
  const std::vector<std::shared_ptr<TransferCtx>> ctxs{live_file, live_folder};
  const LiveTransfers live = live_transfers_of(ctxs);

  test::LogCapture log;
  // The count goes up once for a pair and once for a whole folder, not per file: orphan.bin loses
  // two files and adds 1.
  auto n = fix_stale_transfers(db(), recv_, live);
  ASSERT_TRUE(n) << n.error().display();

  // Removed: orphan pair, broken pair, the 21-byte pair, orphan_folder, lone_partials.
  EXPECT_EQ(*n, 5U);
  for (const char* gone :
       {"orphan.bin.downloading", "orphan.bin.downloading.manifest", "broken.bin.downloading",
        "broken.bin.downloading.manifest", ".downloading.manifest", ".downloading", "orphan_folder", "lone_partials"}) {
    EXPECT_FALSE(fs::exists(recv_ / gone)) << gone;
  }
  for (const char* kept :
       {"known.bin.downloading", "known.bin.downloading.manifest", "live.bin.downloading",
        "live.bin.downloading.manifest", "downloading.manifest", "lone.bin.downloading", "finished.txt", "empty_dir",
        "only_dirs/a/b", "mixed_folder/gone.bin.downloading.manifest", "mixed_folder/deep/done.jpg",
        "known_folder/k.bin.downloading", "live_folder/l.bin.downloading.manifest", "linked_folder/p.downloading"}) {
    EXPECT_TRUE(fs::exists(recv_ / kept)) << kept;
  }
  EXPECT_TRUE(log.contains("Removed orphan partial: " + (recv_ / "orphan.bin.downloading.manifest").string() +
                           " (task_id task_orphan not in DB)"));
  EXPECT_TRUE(
      log.contains("Removing unreadable manifest " + (recv_ / "broken.bin.downloading.manifest").string() + ": "));
  EXPECT_TRUE(log.contains("Removed orphan folder subtree " + (recv_ / "orphan_folder").string() +
                           " (no manifest references in DB)"));

  // A second run finds nothing more to do.
  auto again = fix_stale_transfers(db(), recv_, live);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0U);
}

// A task is known through the task_id member of a payload, not through its name turning up
// somewhere in the text.
TEST_F(StaleRepair, ATaskOnlyMentionedInAMessageIsNotKnown) {
  add_message("chat", "sess_1", "text", R"({"text":"did task_mentioned arrive?"})", "completed");
  add_message("offer", "sess_2", "file", R"({"task_id":"task_offered","file_name":"o.bin"})", "paused_local");
  partial_with_manifest(recv_ / "m.bin", "task_mentioned");
  // Here the manifest has the capitals and the payload does not, the reverse of the case in the
  // test above.
  partial_with_manifest(recv_ / "o.bin", "TASK_OFFERED");

  auto n = fix_stale_transfers(db(), recv_, LiveTransfers{});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1U);
  EXPECT_FALSE(fs::exists(recv_ / "m.bin.downloading"));
  EXPECT_TRUE(fs::exists(recv_ / "o.bin.downloading"));
}

// A chosen folder kept for a task is dropped once no message names the task, unless it runs.
TEST_F(StaleRepair, AChosenFolderGoesWithTheLastMessageOfItsTask) {
  // An interrupted message still names its task, so the folder chosen for it must stay available.
  add_message("offer", "sess_1", "file", R"({"task_id":"task_kept","file_name":"k.bin"})", "interrupted");
  const core::AcceptedFolder f{"sess_1", "device_peer", root() / "picked"};
  for (const char* task : {"task_kept", "task_gone", "task_live"}) {
    ASSERT_TRUE(core::keep_accepted_folder(db(), task, f).has_value());
  }
  LiveTransfers live;
  live.task_ids = {"task_live"};

  auto n = fix_stale_transfers(db(), recv_, live);
  ASSERT_TRUE(n) << n.error().display();
  // Only the record of task_gone is dropped, and a dropped record counts towards the result like a
  // removed partial.
  EXPECT_EQ(*n, 1U);
  EXPECT_TRUE(core::find_accepted_folder(db(), "task_kept").value());
  EXPECT_FALSE(core::find_accepted_folder(db(), "task_gone").value());
  EXPECT_TRUE(core::find_accepted_folder(db(), "task_live").value());
}

// A received folder's children keep manifests naming their own task ids, which no message holds:
// the folder's index ties them to the folder, so a paused folder keeps what it received.
TEST_F(StaleRepair, AFolderChildIsKnownThroughItsStoredFolder) {
  add_message("folder", "sess_1", "folder", R"({"task_id":"task_folder","folder_name":"photos"})", "paused_local");
  // The message names task_folder alone; this index is the only link from the two child tasks back
  // to it.
  ASSERT_TRUE(db().store_folder_manifest("task_folder", "sess_1",
                                         R"({"files":[{"task_id":"task_child_a"},{"task_id":"task_child_b"}]})"));
  // A folder whose message is gone leaves its children's index rows behind in this fixture.
  ASSERT_TRUE(db().store_folder_manifest("task_folder_gone", "sess_1", R"({"files":[{"task_id":"task_child_c"}]})"));
  partial_with_manifest(recv_ / "photos" / "a.jpg", "task_child_a");
  partial_with_manifest(recv_ / "photos" / "sub" / "b.jpg", "task_child_b");
  // An index row is not enough by itself: no message holds task_folder_gone, so its child counts
  // as unknown.
  partial_with_manifest(recv_ / "gone" / "c.jpg", "task_child_c");

  auto n = fix_stale_transfers(db(), recv_, LiveTransfers{});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1U);
  EXPECT_TRUE(fs::exists(recv_ / "photos" / "a.jpg.downloading"));
  EXPECT_TRUE(fs::exists(recv_ / "photos" / "sub" / "b.jpg.downloading.manifest"));
  EXPECT_FALSE(fs::exists(recv_ / "gone"));
}

TEST_F(StaleRepair, StoreRepairSparesLiveTransfers) {
  add_message("send_stale", "sess_1", "file", "{}", "sending", "outgoing");
  add_message("send_live", "sess_1", "file", "{}", "sending", "outgoing");
  add_message("offer_stale", "sess_2", "file", "{}", "pending_accept", "outgoing");
  add_message("offer_live", "sess_2", "file", "{}", "pending_accept", "outgoing");
  add_message("in_offer", "sess_1", "file", "{}", "received", "incoming");
  // Text messages are outside this repair, even when they are still "sending".
  add_message("text", "sess_1", "text", R"({"text":"hi"})", "sending", "outgoing");
  add_message("ended", "sess_1", "file", "{}", "sending", "outgoing");

  auto live_send = new_outgoing("task_a", "send_live", "sess_1", "/src/a", "a", std::nullopt, 1);
  auto live_offer = new_outgoing("task_b", "offer_live", "sess_2", "/src/b", "b", std::nullopt, 1);
  auto finished = new_outgoing("task_c", "ended", "sess_1", "/src/c", "c", std::nullopt, 1);
  // A context that has reached a terminal state no longer protects its message, although it is
  // still in the list.
  ASSERT_TRUE(enter_terminal(*finished, TerminalKind::Completed));
  // The null entry must be skipped, as the message ids expected below show.
  const std::vector<std::shared_ptr<TransferCtx>> ctxs{live_send, live_offer, finished, nullptr};
  const LiveTransfers live = live_transfers_of(ctxs);
  EXPECT_EQ(live.message_ids, (std::vector<std::string>{"send_live", "offer_live"}));

  // A receive folder that does not exist is no error, and the store is repaired all the same.
  auto n = fix_stale_transfers(db(), root() / "missing_recv", live);
  ASSERT_TRUE(n) << n.error().display();
  // The four are send_stale, offer_stale, in_offer and ended. An offer received from the peer
  // becomes "expired", the outgoing ones "interrupted".
  EXPECT_EQ(*n, 4U);
  EXPECT_EQ(status("send_stale"), "interrupted");
  EXPECT_EQ(status("offer_stale"), "interrupted");
  EXPECT_EQ(status("in_offer"), "expired");
  EXPECT_EQ(status("ended"), "interrupted");
  EXPECT_EQ(status("send_live"), "sending");
  EXPECT_EQ(status("offer_live"), "pending_accept");
  EXPECT_EQ(status("text"), "sending");

  // Without live transfers everything stale goes.
  auto rest = fix_stale_transfers(db(), root() / "missing_recv");
  ASSERT_TRUE(rest);
  // The two rows spared before, send_live and offer_live, are now stale as well.
  EXPECT_EQ(*rest, 2U);
  EXPECT_EQ(status("send_live"), "interrupted");
}

TEST_F(StaleRepair, ExpireSessionFiles) {
  auto none = expire_session_files(db(), "sess_1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0U);
  add_message("out", "sess_1", "file", "{}", "pending_accept", "outgoing");
  add_message("in", "sess_1", "file", "{}", "received", "incoming");
  add_message("sending", "sess_1", "file", "{}", "sending", "outgoing");
  add_message("other", "sess_2", "file", "{}", "pending_accept", "outgoing");
  auto n = expire_session_files(db(), "sess_1");
  ASSERT_TRUE(n);
  // Only open offers of this session count: the outgoing one is interrupted and the incoming one
  // expires. A transfer already "sending" and the offer of sess_2 are left alone.
  EXPECT_EQ(*n, 2U);
  EXPECT_EQ(status("out"), "interrupted");
  EXPECT_EQ(status("in"), "expired");
  EXPECT_EQ(status("sending"), "sending");
  EXPECT_EQ(status("other"), "pending_accept");
  EXPECT_TRUE(drain_events().empty());
}

TEST(LiveTransfersPaths, TouchesItselfAndWhatLiesInside) {
  LiveTransfers live;
  // A path is touched when it is a live path itself or a directory above one.
  live.paths = {"/r/folder/sub/a.bin.downloading", "/r/top.bin.downloading"};
  EXPECT_TRUE(live.touches("/r/folder"));
  EXPECT_TRUE(live.touches("/r/folder/"));
  EXPECT_TRUE(live.touches("/r/folder/sub"));
  EXPECT_TRUE(live.touches("/r/top.bin.downloading"));
  // Whole path components are compared: "/r/fold" is a text prefix of "/r/folder" but a different
  // directory, and likewise a.bin is not a.bin.downloading.
  EXPECT_FALSE(live.touches("/r/fold"));
  EXPECT_FALSE(live.touches("/r/folder/sub/a.bin"));
  EXPECT_FALSE(live.touches("/r/other"));
}

using ServiceStaleRepair = testing::ServiceObjectFixture;

TEST_F(ServiceStaleRepair, SparesWhatTheContextTableHoldsLive) {
  add_message("live", "sess_1", "file", "{}", "sending", "outgoing");
  add_message("stale", "sess_1", "file", "{}", "sending", "outgoing");
  add_message("offer", "sess_1", "file", "{}", "received", "incoming");
  // The overload that takes the service reads its live transfers from this table, so the test
  // passes no list.
  svc().transfer_ctxs()->insert(new_outgoing("task_live", "live", "sess_1", "/src", "src", std::nullopt, 1));
  const fs::path recv = svc().storage_paths()->receive_dir_path();
  partial_with_manifest(recv / "gone.bin", "task_gone");
  fs::create_directories(recv / "Empty");

  auto n = fix_stale_transfers(svc());
  ASSERT_TRUE(n) << n.error().display();
  // The three are the stale send, the received offer and the pair of gone.bin.
  EXPECT_EQ(*n, 3U);
  EXPECT_EQ(db().get_messages_by_ids(std::vector<std::string>{"live"}).value().front().status, "sending");
  EXPECT_EQ(db().get_messages_by_ids(std::vector<std::string>{"stale"}).value().front().status, "interrupted");
  EXPECT_FALSE(fs::exists(recv / "gone.bin.downloading"));
  EXPECT_TRUE(fs::exists(recv / "Empty"));

  add_message("later", "sess_1", "file", "{}", "pending_accept", "outgoing");
  // The repair has already closed the earlier offer and "live" is sending, so only "later" is left
  // to expire.
  EXPECT_EQ(expire_session_files(svc(), "sess_1").value(), 1U);
}

}  // namespace
}  // namespace vantorile::service
