#pragma once
// A bounded broadcast channel: every receiver gets every value sent after it subscribed.
// Sending never waits. A receiver that falls more than `capacity` values behind loses the oldest
// ones; its next receive reports how many it lost (a lag notice) and it goes on with the oldest
// value still held. When every sender is gone (or close() was called) receivers drain what is
// left, then see the end of the channel. Thread-safe.
//
//   BroadcastSender<Event> tx(4096);
//   auto rx = tx.subscribe();
//   tx.send(e);                       // number of receivers, 0 when the value was dropped
//   auto r = co_await rx.receive();   // value, or BroadcastError{Lagged, n} / {Closed}

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/notify.hpp"

namespace vantorile::core {

struct BroadcastError {
  enum Kind : std::uint8_t {
    Empty,   // try_receive only: nothing new yet
    Lagged,  // `missed` values were lost; the next receive continues with the oldest one held
    Closed,  // every sender is gone and nothing is left
  };
  Kind kind = Empty;
  std::uint64_t missed = 0;
};

template <class T>
using BroadcastRecv = std::expected<T, BroadcastError>;

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::uint64_t pos = UINT64_MAX;
    std::size_t remaining = 0;  // receivers that have yet to read this value
    std::optional<T> value;
  };

  explicit BroadcastState(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}

  std::mutex m;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  WaiterQueue waiters;

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

  void close() {
    std::lock_guard lk(m);
    closed = true;
    waiters.wake_all();
  }
};

}  // namespace detail

template <class T>
class BroadcastSender;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, a lag notice, or Empty / Closed; never waits.
  BroadcastRecv<T> try_receive() {
    std::lock_guard lk(s_->m);
    if (next_ == s_->tail) {
      return std::unexpected(
          BroadcastError{(s_->closed || s_->senders == 0) ? BroadcastError::Closed : BroadcastError::Empty, 0});
    }
    const std::uint64_t oldest = s_->oldest();
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return std::unexpected(BroadcastError{BroadcastError::Lagged, missed});
    }
    auto& slot = s_->ring[next_ % s_->ring.size()];
    ++next_;
    if (--slot.remaining == 0) {
      T v = std::move(*slot.value);
      slot.value.reset();
      return v;
    }
    return *slot.value;
  }

  // Completes when try_receive() would not give Empty; takes nothing.
  asio::awaitable<void> wait_ready() {
    auto s = s_;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lk(s->m);
        if (next_ != s->tail || s->closed || s->senders == 0) co_return;
        w = s->waiters.push();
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

  // The next value, a lag notice, or Closed.
  asio::awaitable<BroadcastRecv<T>> receive() {
    for (;;) {
      auto r = try_receive();
      if (r || r.error().kind != BroadcastError::Empty) co_return r;
      co_await wait_ready();
    }
  }

  // A new receiver of the same channel that starts with the next value sent.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(s_); }

 private:
  template <class U>
  friend class BroadcastSender;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->m);
    ++s_->receivers;
    next_ = s_->tail;
  }

  // The values this receiver will never read no longer wait for it.
  void release() {
    if (!s_) return;
    auto s = std::exchange(s_, nullptr);
    std::lock_guard lk(s->m);
    --s->receivers;
    for (std::uint64_t p = std::max(next_, s->oldest()); p < s->tail; ++p) {
      auto& slot = s->ring[p % s->ring.size()];
      if (slot.pos == p && slot.remaining > 0 && --slot.remaining == 0) slot.value.reset();
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) {
      BroadcastSender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Publishes v to every current receiver without waiting. Returns the number of receivers;
  // with none (or after close()) the value is dropped and 0 returned.
  std::size_t send(T v) {
    std::lock_guard lk(s_->m);
    if (s_->closed || s_->receivers == 0) return 0;
    auto& slot = s_->ring[s_->tail % s_->ring.size()];
    slot.pos = s_->tail;
    slot.remaining = s_->receivers;
    slot.value = std::move(v);
    ++s_->tail;
    s_->waiters.wake_all();
    return s_->receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }

  std::size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->receivers;
  }

  // Ends the channel for every receiver (after they drained what is held) and for every sender.
  void close() { s_->close(); }

  std::size_t capacity() const { return s_->ring.size(); }

 private:
  void release() {
    if (!s_) return;
    auto s = std::exchange(s_, nullptr);
    std::lock_guard lk(s->m);
    if (--s->senders == 0) s->waiters.wake_all();
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

}  // namespace vantorile::core
