#pragma once
// A value behind a blocking mutex, for short sections that never wait: a look-up, an insert, a
// copy out or a swap. A section that awaits while it holds the value uses Mutexed or RwLocked
// (rw_lock.hpp) instead, so no I/O thread blocks behind it.

#include <mutex>
#include <optional>
#include <utility>

namespace vantorile::core {

template <class T>
class Guarded {
 public:
  // Holds the mutex until it is destroyed; never kept across a co_await.
  class Guard {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    friend class Guarded;
    Guard(T* v, std::unique_lock<std::mutex> lk) : v_(v), lk_(std::move(lk)) {}
    T* v_;
    std::unique_lock<std::mutex> lk_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(&value_, std::unique_lock(m_)); }
  std::optional<Guard> try_lock() {
    std::unique_lock lk(m_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return Guard(&value_, std::move(lk));
  }
  // A copy of the value, taken under the mutex.
  T get() const {
    std::lock_guard lk(m_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lk(m_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

}  // namespace vantorile::core
