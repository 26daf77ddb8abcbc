#include "core/async/rw_lock.hpp"

#include <cstddef>
#include <deque>
#include <mutex>

#include "core/async/notify.hpp"

namespace vantorile::core {
namespace detail {

struct RwLockState {
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    bool exclusive;
  };

  std::mutex m;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<Entry> queue;

  // Drops given-up waiters at the front. Caller holds m.
  void prune_front() {
    while (!queue.empty() && queue.front().waiter->abandoned()) queue.pop_front();
  }

  // Hands the lock to as many queued waiters as it can serve, in order. Caller holds m.
  void pump() {
    while (!queue.empty()) {
      Entry& e = queue.front();
      if (e.exclusive) {
        if (writer || readers > 0) return;
        auto w = std::move(e.waiter);
        queue.pop_front();
        if (w->wake()) {
          writer = true;
          return;
        }
      } else {
        if (writer) return;
        auto w = std::move(e.waiter);
        queue.pop_front();
        if (w->wake()) ++readers;
      }
    }
  }

  void release_shared() {
    std::lock_guard lk(m);
    --readers;
    pump();
  }

  void release_exclusive() {
    std::lock_guard lk(m);
    writer = false;
    pump();
  }

  // Either takes the lock at once (true) or queues a waiter (false, *w set). Caller holds m.
  bool try_take(bool exclusive) {
    prune_front();
    if (!queue.empty()) return false;
    if (exclusive) {
      if (writer || readers > 0) return false;
      writer = true;
    } else {
      if (writer) return false;
      ++readers;
    }
    return true;
  }

  asio::awaitable<void> acquire(std::shared_ptr<RwLockState> self, bool exclusive) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(m);
      if (!try_take(exclusive)) {
        w = std::make_shared<Waiter>();
        queue.push_back({w, exclusive});
      }
    }
    if (!w) co_return;
    bool woken = false;
    try {
      woken = co_await w->wait();
    } catch (...) {
      give_up(*w, exclusive);
      throw;
    }
    if (!woken) {
      give_up(*w, exclusive);
      throw_operation_aborted();
    }
    (void)self;
  }

  // A waiter that stops waiting: if the lock had been handed to it meanwhile, hand it back;
  // otherwise let waiters queued behind it move up.
  void give_up(Waiter& w, bool exclusive) {
    if (!w.abandon()) {
      if (exclusive) {
        release_exclusive();
      } else {
        release_shared();
      }
      return;
    }
    std::lock_guard lk(m);
    prune_front();
    pump();
  }
};

}  // namespace detail

RwLock::RwLock() : s_(std::make_shared<detail::RwLockState>()) {}
RwLock::~RwLock() = default;

asio::awaitable<RwLock::SharedGuard> RwLock::lock_shared() {
  auto s = s_;
  co_await s->acquire(s, false);
  co_return SharedGuard(std::move(s));
}

asio::awaitable<RwLock::ExclusiveGuard> RwLock::lock() {
  auto s = s_;
  co_await s->acquire(s, true);
  co_return ExclusiveGuard(std::move(s));
}

std::optional<RwLock::SharedGuard> RwLock::try_lock_shared() {
  std::lock_guard lk(s_->m);
  if (!s_->try_take(false)) return std::nullopt;
  return SharedGuard(s_);
}

std::optional<RwLock::ExclusiveGuard> RwLock::try_lock() {
  std::lock_guard lk(s_->m);
  if (!s_->try_take(true)) return std::nullopt;
  return ExclusiveGuard(s_);
}

void RwLock::SharedGuard::unlock() {
  if (auto s = std::exchange(s_, nullptr)) s->release_shared();
}

RwLock::SharedGuard& RwLock::SharedGuard::operator=(SharedGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

void RwLock::ExclusiveGuard::unlock() {
  if (auto s = std::exchange(s_, nullptr)) s->release_exclusive();
}

RwLock::ExclusiveGuard& RwLock::ExclusiveGuard::operator=(ExclusiveGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

}  // namespace vantorile::core
