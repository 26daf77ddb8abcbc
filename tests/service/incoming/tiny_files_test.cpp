// Files with no chunk or a single short one, sent end to end between two services: the sender
// opens more slots than the file has chunks, so the slots that come late find the file already
// finished on the receiving side. Every send must end "completed" on both sides.

#include "service/app/settings.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TinyFiles : public ConnectedPair {};

TEST_F(TinyFiles, EmptyAndOneByteFilesCompleteOnBothSidesEveryTime) {
  connect();
  // Every file counts as big, so it goes out over 8 slots although it has one chunk at most.
  ASSERT_TRUE(a().set_setting(service::settings_key::kBigFileThresholdMb, "0").has_value());
  ASSERT_TRUE(a().set_setting(service::settings_key::kBigFileWorkers, "8").has_value());
  LogCapture logs;
  for (const std::uint64_t size : {0u, 1u}) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = "tiny_" + std::to_string(size) + "_" + std::to_string(i) + ".bin";
      SCOPED_TRACE(name);
      const fs::path path = src.path() / name;
      write_random_file(path, size, 5 + i);
      const auto o = offer_and_accept(path);
      ASSERT_FALSE(o.task_id.empty());
      EXPECT_TRUE(wait_status(a(), o.message_id, "completed", 30s)) << status(a(), o.message_id);
      EXPECT_TRUE(wait_status(b(), o.message_id, "completed", 30s)) << status(b(), o.message_id);
      const fs::path got = fs::path(b().get_receive_dir()) / name;
      ASSERT_TRUE(fs::exists(got));
      EXPECT_EQ(fs::file_size(got), size);
      EXPECT_EQ(sha256_of(got), sha256_of(path));
      EXPECT_FALSE(fs::exists(got.string() + ".downloading"));
    }
  }
  EXPECT_FALSE(logs.contains("already finalized"));
}

}  // namespace
}  // namespace vantorile::test
