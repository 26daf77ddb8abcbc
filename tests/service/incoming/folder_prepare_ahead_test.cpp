// The children of a received folder made ready ahead of their turn: which ones, in what order,
// and how a slot's own preparation of a child and the work ahead keep out of each other's way.

#include "service/incoming/folder_prepare_ahead.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantorile::service::testing {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<TransferCtx> folder_of(std::size_t children) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < children; ++i) ids.push_back(fmt::format("task_child_{}", i));
  return new_incoming("task_folder", "msg_folder", "sess_1", "F", "/nonexistent/F", 0, std::move(ids), 1);
}

const std::string& child(const std::shared_ptr<TransferCtx>& folder, std::size_t i) {
  return folder->incoming_folder()->child_task_ids.at(i);
}

// What the work made, in order.
struct Made {
  std::mutex m;
  std::condition_variable grew;
  std::vector<std::string> ids;
  void add(const std::string& id) {
    {
      std::lock_guard lk(m);
      ids.push_back(id);
    }
    grew.notify_all();
  }
  // Waits until `n` children were made.
  void wait_for(std::size_t n) {
    std::unique_lock lk(m);
    grew.wait(lk, [&] { return ids.size() >= n; });
  }
  std::vector<std::string> get() {
    std::lock_guard lk(m);
    return ids;
  }
};

std::vector<std::string> range(const std::shared_ptr<TransferCtx>& folder, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(child(folder, i));
  return out;
}

// One round of the work after the child `id`, waited for; what it makes is added to `made`.
void run_after(const std::shared_ptr<TransferCtx>& folder, const std::string& id, Made& made) {
  core::BlockingPool pool(2);
  prepare_folder_children_ahead(pool, folder, id, [&made](const std::string& c, std::shared_ptr<ChildMadeAhead>&) {
    made.add(c);
    return true;
  });
  pool.join();
}

TEST(FolderPrepareAhead, MakesTheWindowAfterTheChildBegunInOrderAndMovesWithIt) {
  const auto folder = folder_of(100);
  Made made;
  run_after(folder, child(folder, 0), made);
  EXPECT_EQ(made.get(), range(folder, 1, 1 + kFolderPrepareAhead));
  // A later child moves the window: only what it adds is made, never a child made before.
  run_after(folder, child(folder, 10), made);
  EXPECT_EQ(made.get(), range(folder, 1, 11 + kFolderPrepareAhead));
  // Near the end the window stops at the last child; a child the folder does not name moves nothing.
  run_after(folder, child(folder, 95), made);
  run_after(folder, "task_elsewhere", made);
  const auto all = made.get();
  ASSERT_EQ(all.size(), 10 + kFolderPrepareAhead + 4);
  EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()), range(folder, 96, 100));
}

TEST(FolderPrepareAhead, AChildItsSlotClaimedIsLeftToItAndAClaimWaitsWhileItsFilesAreMade) {
  const auto folder = folder_of(40);
  Made made;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  // A slot claims the fifth child before the work gets there.
  claim_folder_child(folder, child(folder, 5));
  core::BlockingPool pool(2);
  prepare_folder_children_ahead(pool, folder, child(folder, 0), [&](const std::string& id, auto&) {
    if (id == child(folder, 2)) {
      entered.set_value();
      released.wait();
    }
    made.add(id);
    return true;
  });
  entered.get_future().wait();
  // The slot of the child being made waits until its files are there.
  auto claim = std::async(std::launch::async, [&] { claim_folder_child(folder, child(folder, 2)); });
  EXPECT_EQ(claim.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(claim.wait_for(10s), std::future_status::ready);
  pool.join();
  auto expected = range(folder, 1, 1 + kFolderPrepareAhead);
  std::erase(expected, child(folder, 5));
  EXPECT_EQ(made.get(), expected);
}

TEST(FolderPrepareAhead, AStoppedFolderEndsTheWorkForGood) {
  const auto folder = folder_of(60);
  Made made;
  core::BlockingPool pool(2);
  const auto make = [&](const std::string& id, std::shared_ptr<ChildMadeAhead>&) {
    made.add(id);
    return id != child(folder, 3);  // the folder stopped while the third child was made
  };
  prepare_folder_children_ahead(pool, folder, child(folder, 0), make);
  made.wait_for(3);
  prepare_folder_children_ahead(pool, folder, child(folder, 20), make);
  pool.join();
  EXPECT_EQ(made.get(), range(folder, 1, 4));
}

// What the work keeps of a child, named after it.
struct Kept final : ChildMadeAhead {
  explicit Kept(std::string i) : id(std::move(i)) {}
  std::string id;
};

std::string kept_id(const std::shared_ptr<ChildMadeAhead>& made) {
  return made ? static_cast<const Kept&>(*made).id : "";
}

// What the work keeps goes to the child's slot once: taken, claimed by a slot that prepares the
// child itself, or dropped when the folder stops.
TEST(FolderPrepareAhead, WhatTheWorkKeptGoesToTheChildsSlotOnce) {
  const auto folder = folder_of(40);
  {
    core::BlockingPool pool(2);
    prepare_folder_children_ahead(pool, folder, child(folder, 0), [&](const std::string& id, auto& made) {
      if (id != child(folder, 4)) made = std::make_shared<Kept>(id);  // the fourth is not kept
      return true;
    });
    pool.join();
  }
  EXPECT_EQ(kept_id(take_child_made_ahead(folder, child(folder, 1))), child(folder, 1));
  EXPECT_EQ(take_child_made_ahead(folder, child(folder, 1)), nullptr);  // once
  EXPECT_EQ(take_child_made_ahead(folder, child(folder, 4)), nullptr);
  EXPECT_EQ(take_child_made_ahead(folder, child(folder, 30)), nullptr);  // beyond the window
  claim_folder_child(folder, child(folder, 2));
  EXPECT_EQ(take_child_made_ahead(folder, child(folder, 2)), nullptr);
  EXPECT_EQ(kept_id(take_child_made_ahead(folder, child(folder, 3))), child(folder, 3));

  // A folder that stopped keeps nothing for its slots.
  folder->cancel.cancel();
  EXPECT_EQ(take_child_made_ahead(folder, child(folder, 5)), nullptr);
}

// A child being made is not waited for: its slot goes its own way at once.
TEST(FolderPrepareAhead, TakingAChildBeingMadeDoesNotWait) {
  const auto folder = folder_of(8);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  core::BlockingPool pool(2);
  prepare_folder_children_ahead(pool, folder, child(folder, 0), [&](const std::string& id, auto& made) {
    if (id == child(folder, 1)) {
      entered.set_value();
      released.wait();
    }
    made = std::make_shared<Kept>(id);
    return true;
  });
  entered.get_future().wait();
  EXPECT_EQ(take_child_made_ahead(folder, child(folder, 1)), nullptr);
  release.set_value();
  pool.join();
  EXPECT_EQ(kept_id(take_child_made_ahead(folder, child(folder, 7))), child(folder, 7));
}

}  // namespace
}  // namespace vantorile::service::testing
