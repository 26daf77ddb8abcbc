#pragma once
// The cancellable waits of the system, one function per kind of wait:
//
//   auto r = co_await select_cancel_or_read_frame(token, read_half);
//   if (r.cancelled()) ...;           // the token won: the read was dropped
//   Result<Bytes>& frame = *r;         // the frame, or the read error
//
// "Biased" waits look at the token first every time they are woken, so cancellation wins over
// an operation that is ready at the same moment; "random start" waits begin at a uniformly drawn
// branch each time, so no branch starves the others. Branches that lose are dropped at once (an
// operation under way is abandoned and its stream must be given up). A deadline runs from the
// call; an operation that completed by the time the deadline is noticed wins over the deadline.
// A wait whose own coroutine is cancelled (its parent gave it up) leaves with
// asio::system_error(operation_aborted). The waits may be used from any executor.
// The general form, for other branch sets and for any operation (select_cancel_or,
// with_deadline), is core/async/select_any.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/watch.hpp"
#include "core/base/error.hpp"

namespace vantorile::core {

enum class WaitMode : std::uint8_t { Biased, RandomStart };

enum class WaitEnd : std::uint8_t {
  Completed,  // the operation (or the sleep) completed
  Cancelled,  // the token was cancelled first
  TimedOut,   // the deadline passed first
};

// The outcome of a wait of one operation against a token (and a deadline).
template <class T>
struct CancelOr {
  WaitEnd end = WaitEnd::Cancelled;
  std::optional<T> value;  // set when end == Completed

  bool completed() const { return end == WaitEnd::Completed; }
  bool cancelled() const { return end == WaitEnd::Cancelled; }
  bool timed_out() const { return end == WaitEnd::TimedOut; }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

// A fixed-rate tick source. The first tick is due at once (or at `first`), each next one a period
// later; ticks missed while the owner was busy come one after another until it caught up.
class Interval {
 public:
  using clock = std::chrono::steady_clock;
  explicit Interval(clock::duration period);
  Interval(clock::duration period, clock::time_point first);

  // The due tick's instant, consumed; empty when the next tick is not due yet.
  std::optional<clock::time_point> poll_tick();
  // Completes when the next tick is due; consumes nothing.
  asio::awaitable<void> wait_ready() const;
  // The same, false instead of the exception when the waiting coroutine is cancelled.
  asio::awaitable<bool> wait_ready_quiet() const;
  // Waits for the next tick and consumes it.
  asio::awaitable<clock::time_point> tick();
  clock::time_point next_tick() const { return next_; }
  clock::duration period() const { return period_; }

 private:
  clock::duration period_;
  clock::time_point next_;
};

// The token, then a sleep of d: Completed when the time passed. Biased unless told otherwise.
asio::awaitable<WaitEnd> select_cancel_or_sleep(const CancellationToken& token, std::chrono::steady_clock::duration d,
                                                WaitMode mode = WaitMode::Biased);

// Biased: the token, then the next tick of the interval (its instant).
asio::awaitable<CancelOr<std::chrono::steady_clock::time_point>> select_cancel_or_tick(const CancellationToken& token,
                                                                                       Interval& interval);

enum class WatchWaitEnd : std::uint8_t { Cancelled, Slept, Changed, SenderGone };

// Random start: the token; a sleep of d; a change of the watched value (marked seen).
asio::awaitable<WatchWaitEnd> select_cancel_or_watch(const CancellationToken& token,
                                                     std::chrono::steady_clock::duration d, WatchReceiverBase& rx);

struct UdpDatagram {
  std::size_t size = 0;
  asio::ip::udp::endpoint from;
};

// Random start: the token, then one datagram received into buffer (or the socket's error).
asio::awaitable<CancelOr<Result<UdpDatagram>>> select_cancel_or_udp(const CancellationToken& token,
                                                                    asio::ip::udp::socket& socket,
                                                                    std::span<std::uint8_t> buffer);

}  // namespace vantorile::core
