#pragma once
// Wake-ups between coroutines: the waiter that every async primitive of the core queues, and
// Notify, a wake-up with one stored permit.
//
// Every wait here completes on the awaiting coroutine's own executor. A coroutine that is cancelled
// while it waits (through its cancellation slot, e.g. as the loser of a race) leaves the wait with
// asio::system_error(operation_aborted), like any Asio operation awaited with use_awaitable.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

namespace vantorile::core {

namespace detail {

// One coroutine's wait for a wake-up, shared between the waiting coroutine and the primitive that
// queued it. wake() and abandon() race; the first decides the outcome, so a handed-over permit or
// lock is never lost: whoever sees wake() fail knows the waiter is gone, whoever sees abandon()
// fail knows the hand-over happened.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // False when the waiter had already been woken or given up. Callable from any thread.
  bool wake();
  // Gives the wait up. False when it had already been woken (what was handed over is the caller's).
  bool abandon();
  bool abandoned() const;
  // Suspends until woken (true) or until the awaiting coroutine is cancelled (false). A wake that
  // races with the cancellation and comes first still yields true.
  asio::awaitable<bool> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A first-in first-out queue of waiters. Not synchronised: the owning primitive guards it.
// Given-up waiters are swept out now and then, so a primitive that is waited on and raced often
// (a session's cancellation token) keeps a bounded queue.
class WaiterQueue {
 public:
  std::shared_ptr<Waiter> push();
  // Wakes the oldest waiter that is still waiting; false when there is none.
  bool wake_one();
  // Wakes every queued waiter; returns how many were still waiting.
  std::size_t wake_all();
  // Drops given-up waiters from the front; true when no waiter is left.
  bool empty();
  std::shared_ptr<Waiter> pop_front();  // null when empty

 private:
  void sweep();
  std::deque<std::shared_ptr<Waiter>> q_;
  std::size_t sweep_at_ = 32;
};

[[noreturn]] void throw_operation_aborted();

}  // namespace detail

// A wake-up for one or all waiting coroutines. notify_one() wakes the oldest waiter, or stores a
// single permit when nobody waits (the next notified() then completes at once); notify_waiters()
// wakes everyone waiting at that moment and stores nothing. Thread-safe.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // Completes once notified; consumes a stored permit at once when there is one.
  asio::awaitable<void> notified();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace vantorile::core
