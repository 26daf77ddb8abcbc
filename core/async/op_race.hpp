#pragma once
// One operation raced against a cancellation token and an optional deadline, at the cost of one
// coroutine and a timer: the operation runs on a strand of its own with a cancellation signal that
// the token's callback and the timer's handler fire through that strand. Nobody waits for the
// losers: the timer is cancelled and the token's callback dropped when the operation ends. The
// general select (core/async/select_any.hpp) makes a strand, a parallel group and a coroutine per
// branch for each wait, and waits for every loser to finish; a frame read or write races this way
// a dozen times per file of a folder.
//
// The outcome follows select's biased rule: a token cancelled before the call, or by the time the
// operation ended, is Cancelled; a deadline that fired only counts when the operation left
// because of it (an operation that completed first wins). A wait whose own coroutine is cancelled
// leaves with asio::system_error(operation_aborted). The operation must leave by exception when
// its cancellation state is cancelled (every awaited Asio operation and the frame operations of
// core/net/frame.hpp do).

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/select.hpp"

namespace vantorile::core {

namespace detail {

// What stopped the raced operation. Touched only on the race's strand.
class RaceState {
 public:
  enum class Fired : std::uint8_t { None, Token, Deadline, Parent };

  explicit RaceState(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  Fired fired() const { return fired_; }

  // On the strand: the first reason to stop wins, and only while the operation runs.
  void fire(Fired why) {
    if (done_ || fired_ != Fired::None) return;
    fired_ = why;
    signal_.emit(asio::cancellation_type::terminal);
  }
  // Thread-safe: goes through the strand.
  static void fire_later(const std::shared_ptr<RaceState>& st, Fired why) {
    asio::dispatch(st->strand_, [st, why] { st->fire(why); });
  }

  // On the strand, with the operation started: the deadline and the token armed.
  void arm(const std::shared_ptr<RaceState>& self, const std::optional<CancellationToken>& token,
           std::optional<std::chrono::steady_clock::duration> limit) {
    if (limit) {
      timer_.expires_after(*limit);
      timer_.async_wait([self](const std::error_code& ec) {
        if (!ec) self->fire(Fired::Deadline);
      });
    }
    if (!token) return;
    std::weak_ptr<RaceState> weak = self;
    registration_ = token->on_cancel([weak] {
      if (auto st = weak.lock()) fire_later(st, Fired::Token);
    });
  }

  // On the strand, when the operation ended.
  void finish() {
    done_ = true;
    timer_.cancel();
    registration_.reset();
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  asio::cancellation_signal signal_;
  CancellationToken::Registration registration_;
  Fired fired_ = Fired::None;
  bool done_ = false;
};

// The awaiting coroutine's own cancellation, passed on through the strand.
// Held weakly: the parent's slot may keep it past the race.
struct ForwardParentCancel {
  std::weak_ptr<RaceState> state;
  void operator()(asio::cancellation_type_t) const {
    if (auto st = state.lock()) RaceState::fire_later(st, RaceState::Fired::Parent);
  }
};

template <class T>
asio::awaitable<std::optional<T>> run_raced(std::shared_ptr<RaceState> st, std::optional<CancellationToken> token,
                                            std::optional<std::chrono::steady_clock::duration> limit,
                                            asio::awaitable<T> op) {
  using Signature = void(std::exception_ptr, std::optional<T>);
  auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(a));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      [st = std::move(st), token = std::move(token), limit](auto handler, asio::awaitable<std::optional<T>> a) mutable {
        auto parent = asio::get_associated_cancellation_slot(handler);
        if (parent.is_connected()) parent.template emplace<ForwardParentCancel>(ForwardParentCancel{st});
        auto hex = asio::get_associated_executor(handler);
        const auto strand = st->strand();
        asio::dispatch(strand, [st, token, limit, hex, h = std::move(handler), a = std::move(a)]() mutable {
          // Started first, so an already cancelled token or a due deadline stops it where it waits.
          asio::co_spawn(
              st->strand(), std::move(a),
              asio::bind_cancellation_slot(
                  st->slot(), asio::bind_executor(st->strand(), [st, hex, h = std::move(h)](
                                                                    std::exception_ptr e, std::optional<T> v) mutable {
                    st->finish();
                    asio::dispatch(
                        hex, [h = std::move(h), e, v = std::move(v)]() mutable { std::move(h)(e, std::move(v)); });
                  })));
          st->arm(st, token, limit);
        });
      },
      asio::use_awaitable, wrapped(std::move(op)));
}

}  // namespace detail

// The operation under a deadline that runs from the call (greater than zero): empty when the
// deadline stopped it.
template <class T>
asio::awaitable<std::optional<T>> race_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  auto st = std::make_shared<detail::RaceState>(co_await asio::this_coro::executor);
  try {
    co_return co_await detail::run_raced(st, std::nullopt, limit, std::move(op));
  } catch (...) {
    if (st->fired() != detail::RaceState::Fired::Deadline) throw;
  }
  co_return std::nullopt;
}

// Biased: the token, then the operation, under a deadline that runs from the call when one is
// given (a deadline of zero or less leaves the operation no time: use select_cancel_or instead).
template <class T>
asio::awaitable<CancelOr<T>> race_cancel_or(const CancellationToken& token, asio::awaitable<T> op,
                                            std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  CancelOr<T> out;
  if (token.is_cancelled()) co_return out;
  auto st = std::make_shared<detail::RaceState>(co_await asio::this_coro::executor);
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value = co_await detail::run_raced(st, token, limit, std::move(op));
  } catch (...) {
    error = std::current_exception();
  }
  using Fired = detail::RaceState::Fired;
  if (error) {
    if (st->fired() == Fired::Token) co_return out;
    if (st->fired() == Fired::Deadline) {
      out.end = token.is_cancelled() ? WaitEnd::Cancelled : WaitEnd::TimedOut;
      co_return out;
    }
    std::rethrow_exception(error);
  }
  if (token.is_cancelled()) co_return out;
  out.end = WaitEnd::Completed;
  out.value = std::move(value);
  co_return out;
}

}  // namespace vantorile::core
