#pragma once
// The cancellation token that every long-running task owns and is stopped through.

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

namespace vantorile::core {

// A shared cancellation flag. Copies share one state (a copy is a "clone"). cancel() may be called
// from any thread or task, any number of times; it wakes every coroutine waiting on cancelled()
// and cancels every child token, recursively. Cancelling a child leaves its parent alone.
class CancellationToken {
  struct State;

 public:
  CancellationToken();  // a new root token, not cancelled

  void cancel() const;
  bool is_cancelled() const;

  // A token that is cancelled when this one is (at once when this one already is), and that can
  // also be cancelled on its own.
  CancellationToken child_token() const;

  // Completes when the token is cancelled, at once when it already is. Any coroutine can race this
  // against an operation. A waiting coroutine that is itself cancelled leaves with
  // asio::system_error(operation_aborted).
  asio::awaitable<void> cancelled() const;
  // The same wait, false instead of the exception when the waiting coroutine is cancelled: for
  // the selects, whose losing branches are cancelled on every wait.
  asio::awaitable<bool> cancelled_or_abandoned() const;

  // A callback run once when the token is cancelled, on the cancelling thread (at once, on this
  // thread, when it already is), until the registration is dropped. Dropping it while the callback
  // runs on another thread does not wait for the callback: it must own what it touches.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancellationToken;
    Registration(std::shared_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    std::shared_ptr<State> s_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  // True when both name the same token.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.s_ == b.s_; }

 private:
  explicit CancellationToken(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace vantorile::core
