/*
 * Keeps one wake assertion for as long as at least one user needs it. Users are counted under m_,
 * and just the change from none to one and back reaches the inhibitor. Each take and give_back is
 * run as a job on one dedicated thread, while the caller waits for the result with m_ held, so the
 * count and the assertion change in step.
 */
#include "apps/desktop/shell/lifecycle/power_keeper.hpp"

#include <future>
#include <pthread.h>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "core/base/log.hpp"

namespace vantorile::desktop {

namespace {}  // namespace

PowerKeeper::PowerKeeper(std::unique_ptr<platform::WakeInhibitor> inhibitor) : inhibitor_(std::move(inhibitor)) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "power-keeper");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(jobs_m_);
        jobs_cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        // Stops only when the queue is empty, so jobs queued before stopping_ was set still run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  });
}

PowerKeeper::~PowerKeeper() {
  {
    // Gives back an assertion still held, whatever the count, while the keeper thread can still
    // take the job; only then is the thread told to stop.
    std::lock_guard lk(m_);
    if (held_) {
      held_ = false;
      on_keeper_thread([this] { inhibitor_->give_back(); });
      power_log()->debug("PowerKeeper dropped — assertion released");
    }
  }
  {
    std::lock_guard lk(jobs_m_);
    stopping_ = true;
  }
  jobs_cv_.notify_one();
  thread_.join();
}

// Returns after the work has run, which is why callers may capture their locals by reference. An
// exception thrown by the work comes out of done.get(). Calling this from a job would wait for
// itself forever.
void PowerKeeper::on_keeper_thread(std::function<void()> work) {
  // The job owns the task: the keeper thread may still be inside it when the wait below ends.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
  auto done = task->get_future();
  {
    std::lock_guard lk(jobs_m_);
    jobs_.emplace_back([task] { (*task)(); });
  }
  jobs_cv_.notify_one();
  done.get();
}

std::uint64_t PowerKeeper::acquire(std::string_view reason) {
  std::lock_guard lk(m_);
  // Only the first user takes the assertion. If that fails the count still goes to 1, and a second
  // acquire returns 2 without another try; the next attempt comes after the count has been back to
  // 0.
  if (refcount_++ != 0 || held_) return refcount_;
  std::expected<void, std::string> taken;
  on_keeper_thread([&] { taken = inhibitor_->take(reason); });
  if (taken) {
    held_ = true;
    power_log()->info("PowerKeeper: assertion taken reason={}", reason);
  } else {
    power_log()->warn("PowerKeeper: assertion creation failed — system may sleep during transfer reason={} error={}",
                      reason, taken.error());
  }
  return refcount_;
}

std::uint64_t PowerKeeper::release() {
  std::lock_guard lk(m_);
  // A release too many leaves the count at 0 instead of wrapping round.
  if (refcount_ > 0) --refcount_;
  if (refcount_ > 0) return refcount_;
  if (held_) {
    held_ = false;
    on_keeper_thread([this] { inhibitor_->give_back(); });
    power_log()->info("PowerKeeper: assertion released (refcount→0)");
  }
  return 0;
}

std::uint64_t PowerKeeper::active_count() const {
  std::lock_guard lk(m_);
  return refcount_;
}

bool PowerKeeper::is_held() const {
  std::lock_guard lk(m_);
  return held_;
}

}  // namespace vantorile::desktop
