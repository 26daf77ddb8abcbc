#pragma once
// A watch channel: one current value, senders that replace or raise it, receivers that wait for
// a change. Thread-safe.
//
//   auto [tx, rx] = watch_channel<std::uint64_t>(0);
//   tx.send_max(10);                  // only ever raises the value
//   auto what = co_await rx.changed();  // WatchChange::Changed or WatchChange::SenderGone
//   auto v = rx.borrow_and_update();
//
// Senders and receivers are handles: copies of a sender count as one more sender, the channel's
// sending side is gone when the last copy is destroyed. Each receiver remembers the version it
// has seen.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/async/notify.hpp"

namespace vantorile::core {

enum class WatchChange : std::uint8_t {
  Changed,     // a value the receiver has not seen yet
  SenderGone,  // every sender is gone and the receiver has seen the last value
};

namespace detail {

// The part of a watch channel that does not depend on the value type.
struct WatchCore {
  mutable std::mutex m;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaiterQueue waiters;

  void bump();         // caller holds m: new version, wake receivers
  void drop_sender();  // wakes receivers when the last one goes
};

}  // namespace detail

// The part of a receiver that does not depend on the value type (used by the cancellable waits).
class WatchReceiverBase {
 public:
  // True when the value changed since this receiver last looked at it.
  bool has_changed() const;
  bool sender_gone() const;
  // Completes when has_changed() or sender_gone() holds; marks nothing as seen.
  asio::awaitable<void> wait_ready();
  // Completes with Changed (marking the new version seen) or SenderGone.
  asio::awaitable<WatchChange> changed();
  // Non-waiting form of changed(): empty while there is neither a change nor a gone sender.
  std::optional<WatchChange> poll_change();
  void mark_seen();

 protected:
  // Counts the current version as seen.
  explicit WatchReceiverBase(std::shared_ptr<detail::WatchCore> core);
  WatchReceiverBase(const WatchReceiverBase& o);
  WatchReceiverBase& operator=(const WatchReceiverBase& o);
  WatchReceiverBase(WatchReceiverBase&& o) noexcept = default;
  WatchReceiverBase& operator=(WatchReceiverBase&& o) noexcept;
  ~WatchReceiverBase();

  std::shared_ptr<detail::WatchCore> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender;

template <class T>
class WatchReceiver : public WatchReceiverBase {
 public:
  // A copy of the current value.
  T borrow() const {
    std::lock_guard lk(state().m);
    return state().value;
  }
  // A copy of the current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lk(state().m);
    seen_ = state().version;
    return state().value;
  }

 private:
  template <class U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore> core) : WatchReceiverBase(std::move(core)) {}
  auto& state() const;
};

namespace detail {
template <class T>
struct WatchState : WatchCore {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
};
}  // namespace detail

template <class T>
auto& WatchReceiver<T>::state() const {
  return static_cast<detail::WatchState<T>&>(*core_);
}

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) { s_->senders = 1; }
  WatchSender(const WatchSender& o) : s_(o.s_) {
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  WatchSender(WatchSender&& o) noexcept = default;
  WatchSender& operator=(const WatchSender& o) {
    if (this != &o) {
      WatchSender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every receiver.
  void send(T v) {
    std::lock_guard lk(s_->m);
    s_->value = std::move(v);
    s_->bump();
  }
  // Replaces the value only when v is greater: the value never goes backwards. True when raised.
  bool send_max(const T& v) {
    std::lock_guard lk(s_->m);
    if (!(s_->value < v)) return false;
    s_->value = v;
    s_->bump();
    return true;
  }
  // Calls f(T&) under the channel's lock; wakes the receivers only when f returns true.
  template <class F>
  bool send_if_modified(F&& f) {
    std::lock_guard lk(s_->m);
    if (!std::forward<F>(f)(s_->value)) return false;
    s_->bump();
    return true;
  }
  // Calls f(T&) under the channel's lock and always wakes the receivers.
  template <class F>
  void send_modify(F&& f) {
    std::lock_guard lk(s_->m);
    std::forward<F>(f)(s_->value);
    s_->bump();
  }

  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }
  // A new receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->receivers;
  }

 private:
  void release() {
    if (s_) std::exchange(s_, nullptr)->drop_sender();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace vantorile::core
