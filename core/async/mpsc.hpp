#pragma once
// A multi-producer single-consumer queue, bounded or unbounded. Thread-safe.
//
//   auto [tx, rx] = make_bounded_queue<Request>(16);
//   co_await tx.send(r);              // waits for room; false when the queue is closed
//   auto item = co_await rx.receive();  // empty optional once closed and drained
//
// Senders are handles: copies count as further senders; the queue closes when the last sender or
// the receiver is gone, or on close(). Items already queued can still be received after that.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/async/notify.hpp"

namespace vantorile::core {

enum class QueueError : std::uint8_t { Empty, Full, Closed };

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;
  WaiterQueue receive_waiters;
  WaiterQueue send_waiters;

  bool is_closed() const { return closed || senders == 0 || !receiver_alive; }
  bool full() const { return capacity != 0 && items.size() >= capacity; }

  void close() {
    closed = true;
    receive_waiters.wake_all();
    send_waiters.wake_all();
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& o) : s_(o.s_) {
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  QueueSender(QueueSender&& o) noexcept = default;
  QueueSender& operator=(const QueueSender& o) {
    if (this != &o) {
      QueueSender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Queues v without waiting: Full when a bounded queue has no room, Closed when closed.
  [[nodiscard]] std::expected<void, QueueError> try_send(T v) {
    std::lock_guard lk(s_->m);
    if (s_->is_closed()) return std::unexpected(QueueError::Closed);
    if (s_->full()) return std::unexpected(QueueError::Full);
    s_->items.push_back(std::move(v));
    s_->receive_waiters.wake_all();
    return {};
  }

  // Queues v, waiting for room in a bounded queue. False (v dropped) when the queue is closed.
  asio::awaitable<bool> send(T v) {
    auto s = s_;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lk(s->m);
        if (s->is_closed()) co_return false;
        if (!s->full()) {
          s->items.push_back(std::move(v));
          s->receive_waiters.wake_all();
          co_return true;
        }
        w = s->send_waiters.push();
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

  bool is_closed() const {
    std::lock_guard lk(s_->m);
    return s_->is_closed();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t);
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    auto s = std::exchange(s_, nullptr);
    std::lock_guard lk(s->m);
    if (--s->senders == 0) {
      s->receive_waiters.wake_all();
      s->send_waiters.wake_all();
    }
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& o) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // The oldest item, or Empty, or Closed (closed and drained).
  [[nodiscard]] std::expected<T, QueueError> try_receive() {
    std::lock_guard lk(s_->m);
    if (s_->items.empty()) {
      return std::unexpected(s_->is_closed() ? QueueError::Closed : QueueError::Empty);
    }
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    s_->send_waiters.wake_one();
    return v;
  }

  // Completes when try_receive() would not give Empty; takes nothing.
  asio::awaitable<void> wait_ready() {
    auto s = s_;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lk(s->m);
        if (!s->items.empty() || s->is_closed()) co_return;
        w = s->receive_waiters.push();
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

  // The oldest item; empty once the queue is closed and drained.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      auto r = try_receive();
      if (r) co_return std::optional<T>(std::move(*r));
      if (r.error() == QueueError::Closed) co_return std::nullopt;
      co_await wait_ready();
    }
  }

  // Refuses further sends; queued items stay receivable.
  void close() {
    std::lock_guard lk(s_->m);
    s_->close();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t);
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    auto s = std::exchange(s_, nullptr);
    std::deque<T> dropped;
    std::lock_guard lk(s->m);
    s->receiver_alive = false;
    dropped.swap(s->items);
    s->send_waiters.wake_all();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

// A queue that holds at most `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  auto s = std::make_shared<detail::QueueState<T>>(0);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace vantorile::core
