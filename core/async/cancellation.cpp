/*
 * Spreads a one-way cancelled flag from a token to its waiters, callbacks and child tokens. cancel
 * sets the flag before it takes the state's mutex, while on_cancel, child_token and
 * cancelled_or_abandoned test the flag and register under that mutex. A registration therefore
 * either sees the flag or is already in the lists when cancel empties them, so none is missed.
 * Coroutines wait through a WaiterQueue, and cancelled turns an abandoned wait into an exception.
 */
#include "core/async/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/async/notify.hpp"

namespace vantorile::core {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex m;
  detail::WaiterQueue waiters;
  // Children are held weakly: a child that nobody holds any more is swept out on the next insert
  // past the threshold, so a long-lived parent of many short tasks stays small.
  std::vector<std::weak_ptr<State>> children;
  std::size_t sweep_at = 16;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_callback = 1;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}
CancellationToken::CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}

void CancellationToken::cancel() const {
  // Iterative, so a deep chain of children cannot exhaust the stack.
  std::vector<std::shared_ptr<State>> pending{s_};
  while (!pending.empty()) {
    auto s = std::move(pending.back());
    pending.pop_back();
    // Only the first call gets past this; later or concurrent calls find true and skip the token.
    if (s->cancelled.exchange(true)) continue;
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
      std::lock_guard lk(s->m);
      s->waiters.wake_all();
      children.swap(s->children);
      callbacks.swap(s->callbacks);
    }
    // Runs with the mutex released, so a callback may use this token, or reset its own
    // Registration, without deadlock.
    for (auto& [id, cb] : callbacks) cb();
    for (auto& c : children) {
      if (auto child = c.lock()) pending.push_back(std::move(child));
    }
  }
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
  }
  return *this;
}

void CancellationToken::Registration::reset() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->m);
    // Once cancel has taken the list this finds nothing, and the callback still runs.
    std::erase_if(s_->callbacks, [this](const auto& e) { return e.first == id_; });
  }
  s_.reset();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lk(s_->m);
    if (!s_->cancelled.load()) {
      const std::uint64_t id = s_->next_callback++;
      s_->callbacks.emplace_back(id, std::move(callback));
      return Registration(s_, id);
    }
  }
  callback();
  return Registration();
}

bool CancellationToken::is_cancelled() const { return s_->cancelled.load(); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lk(s_->m);
    if (!s_->cancelled.load()) {
      if (s_->children.size() >= s_->sweep_at) {
        std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        // With 10 of 16 entries still live the next sweep comes at 20; with 3 live it stays at 16.
        s_->sweep_at = std::max<std::size_t>(16, s_->children.size() * 2);
      }
      s_->children.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  // Nobody else holds this child yet, so setting the flag is enough: there is nothing to wake.
  child->cancelled.store(true);
  return CancellationToken(std::move(child));
}

asio::awaitable<void> CancellationToken::cancelled() const {
  const bool woken = co_await cancelled_or_abandoned();
  if (!woken) detail::throw_operation_aborted();
}

asio::awaitable<bool> CancellationToken::cancelled_or_abandoned() const {
  // Keeps the state alive through the suspension, even if this token is destroyed meanwhile.
  auto s = s_;
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(s->m);
    if (s->cancelled.load()) co_return true;
    w = s->waiters.push();
  }
  bool woken = false;
  try {
    woken = co_await w->wait();
  } catch (...) {
    w->abandon();
    throw;
  }
  co_return woken;
}

}  // namespace vantorile::core
