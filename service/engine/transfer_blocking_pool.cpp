#include "service/engine/transfer_blocking_pool.hpp"

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorile::service::engine {

core::BlockingPool& transfer_blocking_pool() {
  static core::BlockingPool pool(4);
  return pool;
}

namespace {

// Handles held by objects that outlive it (statics of the process) are let go while or after it
// ends; `gone` is never destroyed.
struct ReleasePool {
  static inline std::atomic<bool> gone{false};
  core::BlockingPool pool{2};
  ~ReleasePool() { gone.store(true); }  // the pool itself then runs what was queued
};

}  // namespace

void run_release(std::move_only_function<void()> release) {
  if (ReleasePool::gone.load()) {
    release();
    return;
  }
  static ReleasePool releases;
  releases.pool.post(std::move(release));
}

void close_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
    run_release([fd] { ::close(fd); });
    return;
  }
  ::close(fd);
}

}  // namespace vantorile::service::engine
