#pragma once
// Asynchronous locks: a reader-writer lock and a plain mutex, each with RAII guards, plus typed
// wrappers that keep a value behind the lock. Waiting never blocks a thread.
//
// Both locks are fair: waiters are served in arrival order, and once a writer waits, readers that
// come after it queue behind it. The lock passes straight to the next waiter on release.
// A coroutine cancelled while it waits leaves with asio::system_error(operation_aborted) and
// holds nothing. Guards may be released on any thread.

#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace vantorile::core {

namespace detail {
struct RwLockState;
}

class RwLock {
 public:
  class SharedGuard {
   public:
    SharedGuard() = default;
    SharedGuard(SharedGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    SharedGuard& operator=(SharedGuard&& o) noexcept;
    ~SharedGuard() { unlock(); }
    void unlock();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class RwLock;
    explicit SharedGuard(std::shared_ptr<detail::RwLockState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::RwLockState> s_;
  };

  class ExclusiveGuard {
   public:
    ExclusiveGuard() = default;
    ExclusiveGuard(ExclusiveGuard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ExclusiveGuard& operator=(ExclusiveGuard&& o) noexcept;
    ~ExclusiveGuard() { unlock(); }
    void unlock();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class RwLock;
    explicit ExclusiveGuard(std::shared_ptr<detail::RwLockState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::RwLockState> s_;
  };

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<SharedGuard> lock_shared();
  asio::awaitable<ExclusiveGuard> lock();
  std::optional<SharedGuard> try_lock_shared();
  std::optional<ExclusiveGuard> try_lock();

 private:
  std::shared_ptr<detail::RwLockState> s_;
};

// A mutex for coroutines: one holder at a time (the exclusive side of an RwLock).
class AsyncMutex {
 public:
  using Guard = RwLock::ExclusiveGuard;
  asio::awaitable<Guard> lock() { return lock_.lock(); }
  std::optional<Guard> try_lock() { return lock_.try_lock(); }

 private:
  RwLock lock_;
};

// A value behind an RwLock. read() gives shared access, write() exclusive access.
template <class T>
class RwLocked {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *v_; }
    const T* operator->() const { return v_; }
    void unlock() { g_.unlock(); }

   private:
    friend class RwLocked;
    ReadGuard(const T* v, RwLock::SharedGuard g) : v_(v), g_(std::move(g)) {}
    const T* v_;
    RwLock::SharedGuard g_;
  };
  class WriteGuard {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void unlock() { g_.unlock(); }

   private:
    friend class RwLocked;
    WriteGuard(T* v, RwLock::ExclusiveGuard g) : v_(v), g_(std::move(g)) {}
    T* v_;
    RwLock::ExclusiveGuard g_;
  };

  RwLocked() = default;
  explicit RwLocked(T v) : value_(std::move(v)) {}

  asio::awaitable<ReadGuard> read() { co_return ReadGuard(&value_, co_await lock_.lock_shared()); }
  asio::awaitable<WriteGuard> write() { co_return WriteGuard(&value_, co_await lock_.lock()); }
  std::optional<ReadGuard> try_read() {
    auto g = lock_.try_lock_shared();
    if (!g) return std::nullopt;
    return ReadGuard(&value_, std::move(*g));
  }
  std::optional<WriteGuard> try_write() {
    auto g = lock_.try_lock();
    if (!g) return std::nullopt;
    return WriteGuard(&value_, std::move(*g));
  }

 private:
  RwLock lock_;
  T value_{};
};

// A value behind an AsyncMutex.
template <class T>
class Mutexed {
 public:
  class Guard {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void unlock() { g_.unlock(); }

   private:
    friend class Mutexed;
    Guard(T* v, AsyncMutex::Guard g) : v_(v), g_(std::move(g)) {}
    T* v_;
    AsyncMutex::Guard g_;
  };

  Mutexed() = default;
  explicit Mutexed(T v) : value_(std::move(v)) {}

  asio::awaitable<Guard> lock() { co_return Guard(&value_, co_await mutex_.lock()); }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(&value_, std::move(*g));
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace vantorile::core
