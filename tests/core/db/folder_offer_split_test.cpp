/*
 * Checks split_folder_manifest, which takes the file lists out of the JSON text of a folder offer.
 * An offer gives its task id, a slim payload without the lists, and a manifest that holds them;
 * other input gives nothing. Results are compared as exact text, so the order of keys counts.
 */
#include "core/db/folder_offer_split.hpp"

#include <gtest/gtest.h>

namespace vantorile::core {
namespace {

// An offer has to be an object with is_folder exactly true and a task_id that is text; 1 and 7 do
// not pass, nor does text after the closing brace.
TEST(FolderOfferSplit, PayloadsThatAreNoFolderOfferGiveNothing) {
  for (const std::string payload : {
           R"({"text":"hello"})",
           R"({"task_id":"t1","file_name":"a.txt","file_size":3})",
           R"({"is_folder":false,"task_id":"t1","files":[]})",
           R"({"is_folder":1,"task_id":"t1"})",
           R"({"is_folder":true,"task_id":7,"files":[]})",
           R"({"is_folder":true})",
           R"([{"is_folder":true,"task_id":"t"}])",
           R"({"is_folder":true,"task_id":"t"} trailing)",
           "not json",
           "",
       }) {
    EXPECT_FALSE(split_folder_manifest(payload)) << payload;
  }
}

TEST(FolderOfferSplit, SplitsListsOutAndCountsFiles) {
  const std::string offer =
      R"({"task_id":"task_f","is_folder":true,"folder_name":"pics","file_size":30,"manifest_ready":true,)"
      R"("files":[{"task_id":"c1","relative_path":"a","size":10,"mtime_ms":1},)"
      R"({"task_id":"c2","relative_path":"b/c","size":10,"mtime_ms":2},{"relative_path":"d","size":10}],)"
      R"("empty_dirs":["e","f/g"]})";
  auto split = split_folder_manifest(offer);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->task_id, "task_f");
  // file_count is 3 because the entry without a task_id counts too. Keys come out sorted, whatever
  // order the offer had.
  EXPECT_EQ(split->slim_payload,
            R"({"file_count":3,"file_size":30,"folder_name":"pics","is_folder":true,"manifest_ready":true,)"
            R"("task_id":"task_f"})");
  EXPECT_EQ(split->manifest,
            R"({"empty_dirs":["e","f/g"],"files":[{"mtime_ms":1,"relative_path":"a","size":10,"task_id":"c1"},)"
            R"({"mtime_ms":2,"relative_path":"b/c","size":10,"task_id":"c2"},{"relative_path":"d","size":10}]})");
}

TEST(FolderOfferSplit, KeepsAnExistingFileCount) {
  // The count of 10 given in the offer wins over the two listed entries.
  auto split = split_folder_manifest(R"({"is_folder":true,"task_id":"t","file_count":10,"files":[{},{}]})");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->slim_payload, R"({"file_count":10,"is_folder":true,"task_id":"t"})");
  EXPECT_EQ(split->manifest, R"({"empty_dirs":[],"files":[{},{}]})");
}

TEST(FolderOfferSplit, OfferWithoutListsStillSplits) {
  auto split = split_folder_manifest(R"({ "task_id" : "t", "is_folder" : true, "名" : "ü" })");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->slim_payload, R"({"is_folder":true,"task_id":"t","名":"ü"})");
  EXPECT_EQ(split->manifest, R"({"empty_dirs":[],"files":[]})");
}

TEST(FolderOfferSplit, ListsThatAreNotArraysAreMovedAsTheyAre) {
  // No file_count is added for a files value that is no list. null stays null: the empty list
  // stands in for a missing key alone.
  auto split = split_folder_manifest(R"({"is_folder":true,"task_id":"t","files":"x","empty_dirs":null})");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->slim_payload, R"({"is_folder":true,"task_id":"t"})");
  EXPECT_EQ(split->manifest, R"({"empty_dirs":null,"files":"x"})");
}

TEST(FolderOfferSplit, DeepNestingIsNotJson) {
  const auto nested = [](int depth) {
    return R"({"is_folder":true,"task_id":"t","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The outer object is one level, so 126 lists make 127 levels, the deepest accepted, and 127
  // lists make 128.
  EXPECT_TRUE(split_folder_manifest(nested(126)));
  EXPECT_FALSE(split_folder_manifest(nested(127)));
  EXPECT_FALSE(split_folder_manifest(nested(100000)));
}

}  // namespace
}  // namespace vantorile::core
