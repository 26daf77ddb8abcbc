/*
 * Tracks changes by version number instead of by value: senders raise the shared version, and each
 * receiver compares it with its own seen_. changed() polls, sleeps in wait_ready() when there is
 * nothing to report, then polls again. The core's mutex guards the version, both counts and the
 * queue of waiters.
 */
#include "core/async/watch.hpp"

namespace vantorile::core {
namespace detail {

void WatchCore::bump() {
  ++version;
  waiters.wake_all();
}

void WatchCore::drop_sender() {
  std::lock_guard lk(m);
  // Earlier departures wake nobody, since a receiver has nothing to report until the count is 0.
  if (--senders == 0) waiters.wake_all();
}

}  // namespace detail

WatchReceiverBase::WatchReceiverBase(std::shared_ptr<detail::WatchCore> core) : core_(std::move(core)) {
  std::lock_guard lk(core_->m);
  ++core_->receivers;
  seen_ = core_->version;
}

WatchReceiverBase::WatchReceiverBase(const WatchReceiverBase& o) : core_(o.core_), seen_(o.seen_) {
  if (core_) {
    std::lock_guard lk(core_->m);
    ++core_->receivers;
  }
}

WatchReceiverBase& WatchReceiverBase::operator=(const WatchReceiverBase& o) {
  if (this != &o) {
    WatchReceiverBase copy(o);
    *this = std::move(copy);
  }
  return *this;
}

WatchReceiverBase& WatchReceiverBase::operator=(WatchReceiverBase&& o) noexcept {
  if (this != &o) {
    if (core_) {
      std::lock_guard lk(core_->m);
      --core_->receivers;
    }
    // Leaves o.core_ null, so o's destructor skips the decrement and the count passes over
    // unchanged.
    core_ = std::move(o.core_);
    seen_ = o.seen_;
  }
  return *this;
}

WatchReceiverBase::~WatchReceiverBase() {
  if (core_) {
    std::lock_guard lk(core_->m);
    --core_->receivers;
  }
}

bool WatchReceiverBase::has_changed() const {
  std::lock_guard lk(core_->m);
  return core_->version != seen_;
}

bool WatchReceiverBase::sender_gone() const {
  std::lock_guard lk(core_->m);
  return core_->senders == 0;
}

void WatchReceiverBase::mark_seen() {
  std::lock_guard lk(core_->m);
  seen_ = core_->version;
}

std::optional<WatchChange> WatchReceiverBase::poll_change() {
  std::lock_guard lk(core_->m);
  // Tested before the senders, so a final unseen value is reported as Changed and SenderGone
  // follows on the next call.
  if (core_->version != seen_) {
    seen_ = core_->version;
    return WatchChange::Changed;
  }
  if (core_->senders == 0) return WatchChange::SenderGone;
  return std::nullopt;
}

asio::awaitable<void> WatchReceiverBase::wait_ready() {
  auto core = core_;
  for (;;) {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lk(core->m);
      if (core->version != seen_ || core->senders == 0) co_return;
      // Queued under the lock that covered the test, so no bump can slip in between and be missed.
      w = core->waiters.push();
    }
    bool woken = false;
    try {
      woken = co_await w->wait();
    } catch (...) {
      w->abandon();
      throw;
    }
    if (!woken) detail::throw_operation_aborted();
  }
}

asio::awaitable<WatchChange> WatchReceiverBase::changed() {
  for (;;) {
    if (auto c = poll_change()) co_return *c;
    co_await wait_ready();
  }
}

}  // namespace vantorile::core
