// Finding a received folder's child in the folder's manifest, once per accepted folder.

#include "service/incoming/folder_child_lookup.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantorile::service::testing
