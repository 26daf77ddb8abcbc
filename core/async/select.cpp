/*
 * Turns timers, ticks, watched values and a UDP receive into branches for select(), and maps its
 * results to the outcome types of the select_cancel_or_ functions. In the sleep, tick and watch
 * branches poll() decides and consumes without waiting, while the waits only last until another
 * poll is worthwhile. Each select_cancel_or_ function places the token at index 0, so index 0 and
 * an empty result both read as Cancelled. The detail functions serve the select templates: one
 * draws the starting branch, one waits without end, one decides whether a finished group must
 * throw.
 */
#include "core/async/select.hpp"

#include <random>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "core/async/notify.hpp"
#include "core/async/select_any.hpp"

namespace vantorile::core {

using Clock = std::chrono::steady_clock;

namespace {

Clock::time_point deadline_after(Clock::duration d) {
  const auto now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  // Compares by subtraction because now + d could overflow for a huge d; such a deadline saturates
  // at the clock's maximum.
  if (Clock::time_point::max() - now < d) return Clock::time_point::max();
  return now + d;
}

asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

// False when the wait was cancelled before the time came.
asio::awaitable<bool> sleep_until_quiet(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec != asio::error::operation_aborted;
}

// Rethrows to look inside, so e must not be null; the caller tests that first.
bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<Result<UdpDatagram>> udp_receive(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer) {
  UdpDatagram d;
  std::error_code ec;
  d.size = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), d.from,
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::operation_aborted) {
      // The socket's operation can also be aborted while this coroutine is not cancelled, for
      // instance when the socket is closed. Only the coroutine's own cancellation leaves as an
      // exception; the other case is returned as an IoError.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) detail::throw_operation_aborted();
    }
    co_return fail(IoError::from_code(ec));
  }
  co_return d;
}

}  // namespace

namespace detail {

std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand gen(static_cast<std::minstd_rand::result_type>(
      std::random_device{}() ^ std::hash<std::thread::id>{}(std::this_thread::get_id())));
  // The early 0 also keeps n - 1 from wrapping round when n is 0.
  return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

asio::awaitable<void> wait_until_cancelled() {
  auto w = std::make_shared<Waiter>();
  try {
    co_await w->wait();
  } catch (...) {
    w->abandon();
    throw;
  }
  // Reached if the wait returns instead of throwing; a normal return would tell select that this
  // branch may be ready.
  throw_operation_aborted();
}

// Sorts out a finished group. A real error wins even over a ready branch, lowest index first.
// Aborts are the normal end of losers, so with waits {Aborted, Ready} and no errors it returns
// quietly, while {Aborted, Idle} throws operation_aborted.
void rethrow_group_failure(const std::exception_ptr* errors, const BranchWait* waits, std::size_t n) {
  bool any_ready = false;
  bool any_aborted = false;
  std::exception_ptr aborted;
  for (std::size_t i = 0; i < n; ++i) {
    if (errors[i]) {
      if (!is_aborted(errors[i])) std::rethrow_exception(errors[i]);
      aborted = errors[i];
    }
    any_ready = any_ready || waits[i] == BranchWait::Ready;
    any_aborted = any_aborted || waits[i] == BranchWait::Aborted;
  }
  // Nothing became ready and the waits were aborted: the waiting coroutine itself was cancelled.
  if (!any_ready && aborted) std::rethrow_exception(aborted);
  // Quiet waits report an abort as a value and leave no exception to rethrow, so one is raised
  // here.
  if (!any_ready && any_aborted) throw_operation_aborted();
}

}  // namespace detail

SleepBranch::SleepBranch(Clock::duration d) : deadline(deadline_after(d)) {}

BranchPoll<std::monostate> SleepBranch::poll() const {
  return Clock::now() >= deadline ? BranchPoll<std::monostate>::ready({}) : BranchPoll<std::monostate>::pending();
}

asio::awaitable<void> SleepBranch::wait_ready() const { return sleep_until(deadline); }
asio::awaitable<bool> SleepBranch::wait_ready_quiet() const { return sleep_until_quiet(deadline); }

BranchPoll<Clock::time_point> TickBranch::poll() const {
  if (auto t = interval->poll_tick()) return BranchPoll<Clock::time_point>::ready(*t);
  return BranchPoll<Clock::time_point>::pending();
}

asio::awaitable<void> TickBranch::wait_ready() const { return interval->wait_ready(); }
asio::awaitable<bool> TickBranch::wait_ready_quiet() const { return interval->wait_ready_quiet(); }

BranchPoll<WatchChange> WatchBranch::poll() const {
  if (auto c = rx->poll_change()) return BranchPoll<WatchChange>::ready(*c);
  return BranchPoll<WatchChange>::pending();
}

asio::awaitable<void> WatchBranch::wait_ready() const { return rx->wait_ready(); }

Interval::Interval(clock::duration period) : Interval(period, clock::now()) {}
// A period of zero or less becomes one clock unit, since next_ would otherwise never move forward.
Interval::Interval(clock::duration period, clock::time_point first)
    : period_(period <= clock::duration::zero() ? clock::duration(1) : period), next_(first) {}

std::optional<Interval::clock::time_point> Interval::poll_tick() {
  if (clock::now() < next_) return std::nullopt;
  const auto t = next_;
  // Steps from the scheduled instant, not from now, so lateness does not add up. With next_ at 0
  // ms and a period of 10 ms, calls at 25 ms yield 0, 10 and 20, then empty.
  next_ += period_;
  return t;
}

asio::awaitable<void> Interval::wait_ready() const { return sleep_until(next_); }
asio::awaitable<bool> Interval::wait_ready_quiet() const { return sleep_until_quiet(next_); }

asio::awaitable<Interval::clock::time_point> Interval::tick() {
  for (;;) {
    if (auto t = poll_tick()) co_return *t;
    co_await wait_ready();
  }
}

asio::awaitable<WaitEnd> select_cancel_or_sleep(const CancellationToken& token, Clock::duration d, WaitMode mode) {
  auto r = co_await select(mode, CancelBranch(token), SleepBranch(d));
  co_return (r && r->index() == 1) ? WaitEnd::Completed : WaitEnd::Cancelled;
}

asio::awaitable<CancelOr<Clock::time_point>> select_cancel_or_tick(const CancellationToken& token, Interval& interval) {
  auto r = co_await select(WaitMode::Biased, CancelBranch(token), TickBranch(&interval));
  co_return detail::op_outcome<Clock::time_point>(r);
}

asio::awaitable<WatchWaitEnd> select_cancel_or_watch(const CancellationToken& token, Clock::duration d,
                                                     WatchReceiverBase& rx) {
  auto r = co_await select(WaitMode::RandomStart, CancelBranch(token), SleepBranch(d), WatchBranch(&rx));
  if (!r) co_return WatchWaitEnd::Cancelled;
  switch (r->index()) {
    case 1:
      co_return WatchWaitEnd::Slept;
    case 2:
      co_return std::get<2>(*r) == WatchChange::Changed ? WatchWaitEnd::Changed : WatchWaitEnd::SenderGone;
    default:
      co_return WatchWaitEnd::Cancelled;
  }
}

asio::awaitable<CancelOr<Result<UdpDatagram>>> select_cancel_or_udp(const CancellationToken& token,
                                                                    asio::ip::udp::socket& socket,
                                                                    std::span<std::uint8_t> buffer) {
  // The receive starts in the first wait, after one round of polling, so a token cancelled
  // beforehand wins without the socket being read.
  auto r = co_await select(WaitMode::RandomStart, CancelBranch(token),
                           OpBranch<Result<UdpDatagram>>(udp_receive(socket, buffer)));
  co_return detail::op_outcome<Result<UdpDatagram>>(r);
}

}  // namespace vantorile::core
