#pragma once
// The cancellation token that every long-running task owns and is stopped through.

#include <memory>

#include <asio/awaitable.hpp>

namespace vantorile::core {

// A shared cancellation flag. Copies share one state (a copy is a "clone"). cancel() may be called
// from any thread or task, any number of times; it wakes every coroutine waiting on cancelled()
// and cancels every child token, recursively. Cancelling a child leaves its parent alone.
class CancellationToken {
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

  // True when both name the same token.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.s_ == b.s_; }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace vantorile::core
