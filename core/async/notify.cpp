#include "core/async/notify.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vantorile::core {
namespace detail {

// The suspended coroutine sits in a timer that never expires; waking cancels the timer. The
// pending wait thus lives in the io_context like any other operation: it holds work, honours the
// coroutine's cancellation slot, and is destroyed with the context at shutdown.
struct Waiter::Impl {
  enum class State { Pending, Woken, Abandoned };
  mutable std::mutex m;
  State state = State::Pending;
  std::optional<asio::steady_timer> timer;
};

Waiter::Waiter() : impl_(std::make_unique<Impl>()) {}
Waiter::~Waiter() = default;

bool Waiter::wake() {
  std::lock_guard lk(impl_->m);
  if (impl_->state != Impl::State::Pending) return false;
  impl_->state = Impl::State::Woken;
  if (impl_->timer) impl_->timer->cancel();
  return true;
}

bool Waiter::abandon() {
  std::lock_guard lk(impl_->m);
  if (impl_->state == Impl::State::Woken) return false;
  impl_->state = Impl::State::Abandoned;
  if (impl_->timer) impl_->timer->cancel();
  return true;
}

bool Waiter::abandoned() const {
  std::lock_guard lk(impl_->m);
  return impl_->state == Impl::State::Abandoned;
}

asio::awaitable<bool> Waiter::wait() {
  auto self = shared_from_this();
  Impl::State early = Impl::State::Pending;
  {
    std::lock_guard lk(impl_->m);
    early = impl_->state;
  }
  if (early != Impl::State::Pending) co_return early == Impl::State::Woken;
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // A named initiation: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
  auto initiation = [self, ex](auto handler) {
    std::unique_lock lk(self->impl_->m);
    if (self->impl_->state != Impl::State::Pending) {
      lk.unlock();
      auto hex = asio::get_associated_executor(handler, ex);
      asio::post(hex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
      return;
    }
    self->impl_->timer.emplace(ex, asio::steady_timer::time_point::max());
    self->impl_->timer->async_wait(std::move(handler));
  };
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(initiation, token);
  std::lock_guard lk(impl_->m);
  if (impl_->state == Impl::State::Woken) co_return true;
  impl_->state = Impl::State::Abandoned;
  co_return false;
}

std::shared_ptr<Waiter> WaiterQueue::push() {
  if (q_.size() >= sweep_at_) sweep();
  auto w = std::make_shared<Waiter>();
  q_.push_back(w);
  return w;
}

void WaiterQueue::sweep() {
  std::erase_if(q_, [](const std::shared_ptr<Waiter>& w) { return w->abandoned(); });
  sweep_at_ = std::max<std::size_t>(32, q_.size() * 2);
}

bool WaiterQueue::wake_one() {
  while (!q_.empty()) {
    auto w = std::move(q_.front());
    q_.pop_front();
    if (w->wake()) return true;
  }
  return false;
}

std::size_t WaiterQueue::wake_all() {
  std::size_t n = 0;
  for (auto& w : q_) n += w->wake() ? 1u : 0u;
  q_.clear();
  sweep_at_ = 32;
  return n;
}

bool WaiterQueue::empty() {
  while (!q_.empty() && q_.front()->abandoned()) q_.pop_front();
  return q_.empty();
}

std::shared_ptr<Waiter> WaiterQueue::pop_front() {
  if (!empty()) {
    auto w = std::move(q_.front());
    q_.pop_front();
    return w;
  }
  return nullptr;
}

void throw_operation_aborted() { throw asio::system_error(asio::error::operation_aborted); }

}  // namespace detail

struct Notify::State {
  std::mutex m;
  bool permit = false;
  detail::WaiterQueue waiters;
  // Waiters woken by notify_one that have not resumed yet: only their wake-up is passed on when
  // they are cancelled, a notify_waiters wake-up stores nothing.
  std::unordered_set<const detail::Waiter*> woken_by_one;

  void notify_one() {
    std::lock_guard lk(m);
    while (auto w = waiters.pop_front()) {
      if (w->wake()) {
        woken_by_one.insert(w.get());
        return;
      }
    }
    permit = true;
  }
  // Whether w's wake-up came from notify_one; forgets it.
  bool take_woken_by_one(const detail::Waiter* w) {
    std::lock_guard lk(m);
    return woken_by_one.erase(w) > 0;
  }
};

Notify::Notify() : s_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() { s_->notify_one(); }

void Notify::notify_waiters() {
  std::lock_guard lk(s_->m);
  s_->waiters.wake_all();
}

asio::awaitable<void> Notify::notified() {
  auto s = s_;
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(s->m);
    if (s->permit) {
      s->permit = false;
      co_return;
    }
    w = s->waiters.push();
  }
  bool woken = false;
  try {
    woken = co_await w->wait();
  } catch (...) {
    // A notify_one wake-up that reached us as we were being cancelled goes to the next waiter.
    if (!w->abandon() && s->take_woken_by_one(w.get())) s->notify_one();
    throw;
  }
  (void)s->take_woken_by_one(w.get());
  if (!woken) detail::throw_operation_aborted();
}

}  // namespace vantorile::core
