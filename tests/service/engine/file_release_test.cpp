// What a received file kept open is closed on the release pool when that close frees a removed
// file (a finished file's manifest, a cancelled file's partial file): that close can wait on the
// disk, and the last holder is often a coroutine on an I/O thread.

#include <fcntl.h>
#include <latch>
#include <unistd.h>

#include "service/engine/transfer_blocking_pool.hpp"
#include "service/transfer/recv_file_ctx.hpp"
#include "tests/service/engine/engine_fixture.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

// Whether descriptor `fd` of this process is still the file that was at `path`.
bool still_open(int fd, const fs::path& path) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  return std::string(target, static_cast<std::size_t>(n)).starts_with(path.string());
}

// Keeps both release threads busy until `free()`: a release can then only wait for them.
class ReleasePoolHeld {
 public:
  ReleasePoolHeld() {
    const std::shared_future<void> freed = go_.get_future().share();
    for (int i = 0; i < 2; ++i) {
      eng::run_release([freed, this] {
        holding_.count_down();
        freed.wait();
      });
    }
    holding_.wait();
  }
  ~ReleasePoolHeld() { free(); }
  void free() {
    if (!freed_) go_.set_value();
    freed_ = true;
  }

 private:
  std::promise<void> go_;
  std::latch holding_{2};
  bool freed_ = false;
};

TEST(FileRelease, TheLastHolderOfARemovedManifestLeavesItsCloseToThePool) {
  ScratchFolder dir;
  const fs::path path = dir.path() / "file.bin.downloading.manifest";
  auto m = core::create_resume_manifest(path, "t", "file.bin", 10, 4, 1);
  ASSERT_TRUE(m.has_value());
  const int fd = m->fd();
  auto handle = service::make_manifest_handle(std::move(*m));
  fs::remove(path);  // as a finished file's manifest goes before its context does

  ReleasePoolHeld held;
  handle.reset();
  EXPECT_TRUE(still_open(fd, path));
  held.free();
  EXPECT_TRUE(wait_until([&] { return !still_open(fd, path); }));
}

// A file still linked is closed at once; a removed one by the pool.
TEST(FileRelease, AClosedFileIsFreedByThePoolOnlyWhenItWasRemoved) {
  ScratchFolder dir;
  const fs::path kept = dir.path() / "kept.bin.downloading";
  const fs::path removed = dir.path() / "removed.bin.downloading";
  const int kept_fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int removed_fd = ::open(removed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(kept_fd, 0);
  ASSERT_GE(removed_fd, 0);
  fs::remove(removed);

  ReleasePoolHeld held;
  eng::close_file(kept_fd);
  eng::close_file(removed_fd);
  EXPECT_FALSE(still_open(kept_fd, kept));
  EXPECT_TRUE(still_open(removed_fd, removed));
  held.free();
  EXPECT_TRUE(wait_until([&] { return !still_open(removed_fd, removed); }));
}

}  // namespace
}  // namespace vantorile::test
