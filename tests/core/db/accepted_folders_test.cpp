/*
 * Checks the table that remembers, per task, which folder an incoming transfer was accepted into.
 * The tests keep, read, replace and forget rows through the free functions, reopen the database to
 * see that rows last, and prune rows whose task is no longer in use.
 */
#include "core/db/accepted_folders.hpp"

#include <gtest/gtest.h>

#include "tests/core/db/messages_fixture.hpp"

namespace vantorile::core {
namespace {

using testdb::MessageStoreTest;

const std::string kAt = "2024-05-01T10:00:00+08:00";

class AcceptedFolders : public MessageStoreTest {
 protected:
  // A query error fails the test and then reads as an absent row, so the caller can go on.
  std::optional<AcceptedFolder> found(const std::string& task_id) {
    auto f = find_accepted_folder(db(), task_id);
    EXPECT_TRUE(f) << f.error().display();
    return f ? *f : std::nullopt;
  }
  void offer(const std::string& id, const std::string& task_id) {
    insert(message(id, "s1", kAt, R"({"task_id":")" + task_id + R"(","file_name":"a.bin","file_size":3})", "file",
                   "accepted", "incoming"));
  }
};

TEST_F(AcceptedFolders, KeptPerTaskUntilForgottenAndAcrossAReopen) {
  const AcceptedFolder first{"s1", "dev_a", "/home/u/chosen 文件"};
  const AcceptedFolder second{"s2", "dev_a", "/mnt/other"};
  EXPECT_EQ(found("t1"), std::nullopt);
  ASSERT_TRUE(keep_accepted_folder(db(), "t1", first));
  ASSERT_TRUE(keep_accepted_folder(db(), "t2", first));
  EXPECT_EQ(found("t1"), first);

  open(std::nullopt);  // the program started again on the same file
  EXPECT_EQ(found("t1"), first);
  ASSERT_TRUE(keep_accepted_folder(db(), "t1", second));  // accepted again into another folder
  EXPECT_EQ(found("t1"), second);

  ASSERT_TRUE(forget_accepted_folder(db(), "t1"));
  // Forgetting a task without a row succeeds.
  ASSERT_TRUE(forget_accepted_folder(db(), "unknown"));
  EXPECT_EQ(found("t1"), std::nullopt);
  EXPECT_EQ(found("t2"), first);
}

TEST_F(AcceptedFolders, PruningDropsOnlyTasksNoMessageNamesAndSparesLiveOnes) {
  add_session("s1", "dev_a");
  offer("m1", "TASK_Kept");
  const AcceptedFolder f{"s1", "dev_a", "/chosen"};
  for (const char* task : {"task_kept", "gone", "live"}) ASSERT_TRUE(keep_accepted_folder(db(), task, f));

  // Of the three rows, the message m1 holds task_kept and the passed list holds live, so gone is
  // the one row dropped.
  auto dropped = prune_accepted_folders(db(), {"live"});
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_EQ(*dropped, 1u);
  EXPECT_TRUE(found("task_kept"));  // the message names it in other letter case
  EXPECT_FALSE(found("gone"));
  EXPECT_TRUE(found("live"));
}

}  // namespace
}  // namespace vantorile::core
