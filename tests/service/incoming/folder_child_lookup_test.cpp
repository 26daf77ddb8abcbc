// Finding a received folder's child in the folder's manifest, once per accepted folder.

#include "service/incoming/folder_child_lookup.hpp"

#include <gtest/gtest.h>

#include "service/app/settings.hpp"
#include "tests/service/store_fixture.hpp"

namespace vantorile::service::testing {
namespace {

class FolderChildLookup : public StoreFixture {
 protected:
  void store(const std::string& manifest) {
    auto r = db().store_folder_manifest("task_parent", "sess_1", manifest);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::shared_ptr<TransferCtx> accepted() {
    return new_incoming("task_parent", "msg_1", "sess_1", "F", root() / "F", 3, {"task_a", "task_b"}, 0);
  }
};

TEST_F(FolderChildLookup, TheFirstUsableEntryOfTheChildWins) {
  store(R"({"files":[
      {"task_id":"task_a","path":"x/first-without-size"},
      {"task_id":"task_a","path":"x/negative","size":-1},
      {"task_id":"task_a","path":"x/a.bin","size":3},
      {"task_id":"task_a","path":"x/later.bin","size":9},
      {"task_id":"task_b","relative_path":"y/b.bin","size":0}
    ],"empty_dirs":[]})");
  const auto folder = accepted();
  for (const auto& f : {folder, std::shared_ptr<TransferCtx>()}) {
    auto a = find_folder_manifest_child(db(), "task_parent", "task_a", f);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->has_value());
    EXPECT_EQ((*a)->relative_path, "x/a.bin");
    EXPECT_EQ((*a)->size, 3u);
    auto b = find_folder_manifest_child(db(), "task_parent", "task_b", f);
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_EQ((*b)->relative_path, "y/b.bin");
    auto none = find_folder_manifest_child(db(), "task_parent", "task_zzz", f);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(FolderChildLookup, AMissingManifestIsNamedAndANewAcceptanceReadsTheManifestAgain) {
  auto missing = find_folder_manifest_child(db(), "task_parent", "task_a", accepted());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("folder_manifests missing for parent task_parent"), std::string::npos);

  store(R"({"files":[{"task_id":"task_a","path":"old.bin","size":1}],"empty_dirs":[]})");
  const auto first = accepted();
  ASSERT_EQ((*find_folder_manifest_child(db(), "task_parent", "task_a", first))->relative_path, "old.bin");
  store(R"({"files":[{"task_id":"task_a","path":"new.bin","size":1}],"empty_dirs":[]})");
  // The same accepted folder keeps what it was accepted with; a new acceptance sees the new one.
  EXPECT_EQ((*find_folder_manifest_child(db(), "task_parent", "task_a", first))->relative_path, "old.bin");
  EXPECT_EQ((*find_folder_manifest_child(db(), "task_parent", "task_a", accepted()))->relative_path, "new.bin");
}

// A child's folder comes from the index of a folder that lives: the store is asked for the
// first child only. A child no live index names, or one whose folder ended, is the store's again.
TEST_F(FolderChildLookup, AChildsFolderIsTheLiveIndexThatNamesIt) {
  store(R"({"files":[{"task_id":"task_a","path":"a.bin","size":1},{"task_id":"task_c","path":"c"}],"empty_dirs":[]})");
  EXPECT_FALSE(cached_folder_parent("task_a").has_value()) << "nothing indexed yet";
  auto folder = accepted();
  ASSERT_TRUE(find_folder_manifest_child(db(), "task_parent", "task_a", folder).has_value());
  EXPECT_EQ(cached_folder_parent("task_a"), std::optional<std::string>("task_parent"));
  EXPECT_FALSE(cached_folder_parent("task_c").has_value()) << "an entry without a size is not indexed";
  EXPECT_FALSE(cached_folder_parent("task_zzz").has_value());
  folder.reset();
  EXPECT_FALSE(cached_folder_parent("task_a").has_value()) << "the folder's context is gone";
}

// The session and the settings a folder's children are laid out with are read once per accepted
// folder: a setting changed part way applies from the next folder on, a new acceptance reads
// them again, and without a folder context they are read every time.
TEST_F(FolderChildLookup, WhatTheChildrenShareIsReadOncePerAcceptedFolder) {
  auto missing = find_folder_shared(db(), "task_parent", accepted());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("parent folder offer session missing for task_parent"), std::string::npos);

  store(R"({"files":[{"task_id":"task_a","path":"a.bin","size":1}],"empty_dirs":[]})");
  ASSERT_TRUE(db().set_setting(settings_key::kChunkSizeMb, "4").has_value());
  ASSERT_TRUE(db().set_setting(settings_key::kParallelWorkers, "2").has_value());
  const auto first = accepted();
  auto before = find_folder_shared(db(), "task_parent", first);
  ASSERT_TRUE(before.has_value()) << before.error().display();
  EXPECT_EQ(before->session_id, "sess_1");
  EXPECT_EQ(before->chunk_size, 4u * 1024 * 1024);
  EXPECT_EQ(before->workers, 2u);

  ASSERT_TRUE(db().set_setting(settings_key::kChunkSizeMb, "8").has_value());
  ASSERT_TRUE(db().set_setting(settings_key::kParallelWorkers, "5").has_value());
  struct Case {
    const char* who;
    std::shared_ptr<TransferCtx> folder;
    std::string session;
    std::uint32_t chunk;
    std::uint64_t workers;
  };
  for (const Case& c : {Case{"the same folder", first, "sess_1", 4u * 1024 * 1024, 2},
                        Case{"a new acceptance", accepted(), "sess_1", 8u * 1024 * 1024, 5},
                        Case{"no folder context", nullptr, "sess_1", 8u * 1024 * 1024, 5}}) {
    auto got = find_folder_shared(db(), "task_parent", c.folder);
    ASSERT_TRUE(got.has_value()) << c.who;
    EXPECT_EQ(got->session_id, c.session) << c.who;
    EXPECT_EQ(got->chunk_size, c.chunk) << c.who;
    EXPECT_EQ(got->workers, c.workers) << c.who;
  }
}

}  // namespace
}  // namespace vantorile::service::testing
