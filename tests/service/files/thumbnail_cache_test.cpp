/*
 * Stores JPEG data URLs as files in a thumbnail_cache folder and looks them up again by name. The
 * tests first call the functions with a plain data folder, covering replacement, refused input and
 * a blocked cache folder. The last one uses the overloads that take the folder from a running
 * service's configuration.
 */
#include "service/files/thumbnail_cache.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "tests/service/store_fixture.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::service {
namespace {

namespace fs = std::filesystem;

using test::read_all;

TEST(ThumbnailCache, DataUrlIsStoredAsReceivedAndReplaced) {
  test::ScratchFolder data;
  // The explicit length of 19 keeps the zero byte and the one after it; a plain literal would stop
  // at the zero.
  const std::string bytes("\xFF\xD8\xFF\xE0 not checked \x00\x01", 19);
  auto name =
      cache_thumbnail_data_url(data.path(), "msg_1", std::string(kJpegDataUrlPrefix) + core::base64_encode(bytes));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "msg_1.jpg");
  const fs::path file = data.path() / "thumbnail_cache" / "msg_1.jpg";
  EXPECT_EQ(read_all(file), bytes);

  ASSERT_TRUE(
      cache_thumbnail_data_url(data.path(), "msg_1", std::string(kJpegDataUrlPrefix) + core::base64_encode("second")));
  // Six bytes replace nineteen, so any tail left from the longer content would show here.
  EXPECT_EQ(read_all(file), "second");
  // No data at all writes an empty file.
  ASSERT_TRUE(cache_thumbnail_data_url(data.path(), "msg_1", kJpegDataUrlPrefix));
  EXPECT_EQ(fs::file_size(file), 0U);
  // Only the one file: no temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ThumbnailCache, RefusedInputsWriteNothing) {
  test::ScratchFolder data;
  // Four bytes leave one over after a group of three, so the text ends in two padding signs, which
  // a case below leaves out.
  const std::string good = core::base64_encode("abcd");  // "YWJjZA=="
  struct Case {
    const char* id;
    std::string url;
  };
  // The prefix has to match exactly, letter case and comma included, and the base64 must be padded
  // and free of spaces. The last four cases have good data but an id that cannot serve as a file
  // name.
  const Case cases[] = {
      {"a", "DATA:IMAGE/JPEG;BASE64," + good},   {"a", "data:image/png;base64," + good},
      {"a", "data:image/jpeg;base64,YWJjZA"},  // padding left out
      {"a", "data:image/jpeg;base64,YWJj ZA=="}, {"a", "data:image/jpeg;base64"},
      {"a/b", "data:image/jpeg;base64," + good}, {"..", "data:image/jpeg;base64," + good},
      {".", "data:image/jpeg;base64," + good},   {"", "data:image/jpeg;base64," + good},
  };
  for (const Case& c : cases) EXPECT_FALSE(cache_thumbnail_data_url(data.path(), c.id, c.url)) << c.id << " " << c.url;
  const fs::path cache = data.path() / "thumbnail_cache";
  // Creating the folder before refusing is allowed, as long as it holds nothing.
  EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));
  EXPECT_FALSE(fs::exists(data.path() / "b.jpg"));
}

TEST(ThumbnailCache, LookupOfCachedNames) {
  test::ScratchFolder data;
  // Asking for the folder also creates it, along with the missing parent "deeper".
  const fs::path cache = thumbnail_cache_dir(data.path() / "deeper");
  EXPECT_EQ(cache, data.path() / "deeper" / "thumbnail_cache");
  EXPECT_TRUE(fs::is_directory(cache));
  // x.jpg was never written: the lookup judges the name and does not require the file.
  EXPECT_EQ(cached_thumbnail_path(data.path(), "x.jpg"), data.path() / "thumbnail_cache" / "x.jpg");
  for (const char* bad : {"", "..", "../x.jpg", "a/b.jpg"}) {
    EXPECT_FALSE(cached_thumbnail_path(data.path(), bad)) << bad;
  }
  // "\\" and ":" are characters of a name here, so the name stays in the cache folder.
  for (const char* plain : {"a\\b.jpg", "C:x.jpg"}) {
    EXPECT_EQ(cached_thumbnail_path(data.path(), plain), data.path() / "thumbnail_cache" / plain);
  }
}

TEST(ThumbnailCache, UnwritableCacheGivesNone) {
  test::ScratchFolder data;
  // A plain file where the cache folder belongs.
  std::ofstream(data.path() / "thumbnail_cache") << "in the way";
  // The failure comes back as an empty result, so the caller can go on without a thumbnail.
  EXPECT_FALSE(cache_thumbnail_data_url(data.path(), "m", std::string(kJpegDataUrlPrefix) + core::base64_encode("x")));
}

using ServiceThumbnailCache = testing::ServiceObjectFixture;

TEST_F(ServiceThumbnailCache, LivesInTheDataFolder) {
  const fs::path cache = svc().config().data_dir / "thumbnail_cache";
  EXPECT_EQ(thumbnail_cache_dir(svc()), cache);
  auto name = cache_thumbnail_data_url(svc(), "msg_9", std::string(kJpegDataUrlPrefix) + core::base64_encode("jpg"));
  // Comparing the result directly also fails when it is empty, so the file is read only after a
  // successful store.
  ASSERT_EQ(name, "msg_9.jpg");
  EXPECT_EQ(read_all(cache / "msg_9.jpg"), "jpg");
  EXPECT_EQ(cached_thumbnail_path(svc(), "msg_9.jpg"), cache / "msg_9.jpg");
  EXPECT_FALSE(cached_thumbnail_path(svc(), "../msg_9.jpg"));
}

}  // namespace
}  // namespace vantorile::service
