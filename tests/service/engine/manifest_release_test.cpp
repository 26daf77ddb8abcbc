// A received file's manifest is closed on the release pool, whoever lets go of it last: that
// close is where a manifest removed while open is freed, which can wait on the disk, and the last
// holder is often a coroutine on an I/O thread.

#include <latch>
#include <unistd.h>

#include "service/engine/transfer_blocking_pool.hpp"
#include "service/transfer/recv_file_ctx.hpp"
#include "tests/service/engine/engine_fixture.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

// Whether descriptor `fd` of this process is still the (removed) file at `path`.
bool still_open(int fd, const fs::path& path) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  return std::string(target, static_cast<std::size_t>(n)).starts_with(path.string());
}

TEST(ManifestRelease, TheLastHolderLeavesTheCloseToTheReleasePool) {
  ScratchFolder dir;
  const fs::path path = dir.path() / "file.bin.downloading.manifest";
  auto m = core::create_resume_manifest(path, "t", "file.bin", 10, 4, 1);
  ASSERT_TRUE(m.has_value());
  const int fd = m->fd();
  auto handle = service::make_manifest_handle(std::move(*m));
  fs::remove(path);  // as a finished file's manifest goes before its context does

  // Both release threads held: the close can only wait for them.
  std::promise<void> go;
  const std::shared_future<void> released = go.get_future().share();
  std::latch holding(2);
  for (int i = 0; i < 2; ++i) {
    eng::run_release([released, &holding] {
      holding.count_down();
      released.wait();
    });
  }
  holding.wait();
  handle.reset();
  EXPECT_TRUE(still_open(fd, path));

  go.set_value();
  EXPECT_TRUE(wait_until([&] { return !still_open(fd, path); }));
}

}  // namespace
}  // namespace vantorile::test
