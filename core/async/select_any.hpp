#pragma once
// The general cancellable wait: a race of two to four branches with a choice rule.
//
//   auto r = co_await select(WaitMode::Biased, CancelBranch(token), OpBranch(read_frame(s)));
//   if (!r || r->index() == 0) ...cancelled...;
//   Result<Bytes>& frame = std::get<1>(*r);
//
// A branch is a type with
//   using value_type = ...;
//   BranchPoll<value_type> poll();      // never waits; Ready hands the value over
//   asio::awaitable<void> wait_ready(); // completes once poll() may give Ready or Disabled;
//                                       // leaves with operation_aborted when cancelled
// and may have, for the waits that lose on almost every select (the token, a sleep, a tick),
//   asio::awaitable<bool> wait_ready_quiet(); // the same, false in place of the exception
// The wait polls its branches in declaration order (Biased: from branch 0 every time; RandomStart:
// from a fresh uniformly drawn branch every time, then cyclically). The first Ready branch ends
// the wait with its index and value; a Disabled branch (a closed queue) is skipped from then on.
// When nothing is ready it waits until some branch may be ready, cancels the waits of the others
// and polls again. When the wait ends, every other branch is dropped: an operation that was
// under way is abandoned (a frame partly read is lost), a timer, a registration on a channel or
// on a watched value is withdrawn. An empty result means every branch was disabled.
//
// Branch waits run on a strand of their own, so the wait may be used from any executor.
// Operations wrapped in OpBranch must leave by exception when cancelled (as every awaited Asio
// operation and the frame operations of core/net/frame.hpp do).
//
// One operation against a token and a deadline (select_cancel_or, with_deadline) takes the lean
// race of core/async/op_race.hpp instead of this machinery.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/broadcast.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/op_race.hpp"
#include "core/async/select.hpp"

namespace vantorile::core {

template <class T>
struct BranchPoll {
  enum State : std::uint8_t { Pending, Ready, Disabled };
  State state = Pending;
  std::optional<T> value;

  static BranchPoll pending() { return {}; }
  static BranchPoll disabled() { return {Disabled, std::nullopt}; }
  static BranchPoll ready(T v) { return {Ready, std::optional<T>(std::move(v))}; }
};

// Every branch type has a constructor: g++ 12 destroys brace-initialised aggregates with
// non-trivial members twice when they are made inside a co_await expression.

// The token was cancelled.
struct CancelBranch {
  using value_type = std::monostate;
  explicit CancelBranch(CancellationToken t) : token(std::move(t)) {}
  CancellationToken token;
  BranchPoll<std::monostate> poll() const {
    return token.is_cancelled() ? BranchPoll<std::monostate>::ready({}) : BranchPoll<std::monostate>::pending();
  }
  asio::awaitable<void> wait_ready() const { return token.cancelled(); }
  asio::awaitable<bool> wait_ready_quiet() const { return token.cancelled_or_abandoned(); }
};

// The time has passed. The deadline is fixed when the branch is made.
struct SleepBranch {
  using value_type = std::monostate;
  explicit SleepBranch(std::chrono::steady_clock::duration d);
  explicit SleepBranch(std::chrono::steady_clock::time_point at) : deadline(at) {}
  std::chrono::steady_clock::time_point deadline;
  BranchPoll<std::monostate> poll() const;
  asio::awaitable<void> wait_ready() const;
  asio::awaitable<bool> wait_ready_quiet() const;
};

// A tick of an Interval: yields the instant of the tick.
struct TickBranch {
  using value_type = std::chrono::steady_clock::time_point;
  explicit TickBranch(Interval* i) : interval(i) {}
  Interval* interval;
  BranchPoll<value_type> poll() const;
  asio::awaitable<void> wait_ready() const;
  asio::awaitable<bool> wait_ready_quiet() const;
};

// A change of a watched value: Changed (marked seen) or SenderGone.
struct WatchBranch {
  using value_type = WatchChange;
  explicit WatchBranch(WatchReceiverBase* r) : rx(r) {}
  WatchReceiverBase* rx;
  BranchPoll<WatchChange> poll() const;
  asio::awaitable<void> wait_ready() const;
};

// The next value of a broadcast channel, a lag notice, or its end.
template <class T>
struct BroadcastBranch {
  using value_type = BroadcastRecv<T>;
  explicit BroadcastBranch(BroadcastReceiver<T>* r) : rx(r) {}
  BroadcastReceiver<T>* rx;
  BranchPoll<value_type> poll() const {
    auto r = rx->try_receive();
    if (!r && r.error().kind == BroadcastError::Empty) return BranchPoll<value_type>::pending();
    return BranchPoll<value_type>::ready(std::move(r));
  }
  asio::awaitable<void> wait_ready() const { return rx->wait_ready(); }
};

// The next item of a queue; a closed queue disables the branch (no match).
template <class T>
struct QueueBranch {
  using value_type = T;
  explicit QueueBranch(QueueReceiver<T>* r) : rx(r) {}
  QueueReceiver<T>* rx;
  BranchPoll<T> poll() const {
    auto r = rx->try_receive();
    if (r) return BranchPoll<T>::ready(std::move(*r));
    return r.error() == QueueError::Closed ? BranchPoll<T>::disabled() : BranchPoll<T>::pending();
  }
  asio::awaitable<void> wait_ready() const { return rx->wait_ready(); }
};

namespace detail {

std::size_t random_start(std::size_t n);
// Never completes; leaves with operation_aborted once cancelled.
asio::awaitable<void> wait_until_cancelled();

// Runs op on strand and resumes the caller on its own executor. The caller's cancellation is
// passed on through the strand, never from another thread.
struct ForwardCancel {
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::strand<asio::any_io_executor> strand;
  void operator()(asio::cancellation_type_t type) {
    asio::dispatch(strand, [sig = signal, type] { sig->emit(type); });
  }
};

template <class T>
struct SpawnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnSignature<void> {
  using type = void(std::exception_ptr);
};

template <class T>
asio::awaitable<T> on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> op,
                             std::shared_ptr<void> keep_alive = {}) {
  return asio::async_initiate<decltype(asio::use_awaitable), typename SpawnSignature<T>::type>(
      [strand, keep_alive = std::move(keep_alive)](auto handler, asio::awaitable<T> a) mutable {
        auto sig = std::make_shared<asio::cancellation_signal>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<ForwardCancel>(ForwardCancel{sig, strand});
        auto hex = asio::get_associated_executor(handler);
        asio::co_spawn(strand, std::move(a),
                       asio::bind_cancellation_slot(
                           sig->slot(), asio::bind_executor(hex, [h = std::move(handler), sig, keep_alive](
                                                                     std::exception_ptr e, auto&&... v) mutable {
                             std::move(h)(e, std::forward<decltype(v)>(v)...);
                           })));
      },
      asio::use_awaitable, std::move(op));
}

// Ends the group on the first branch that became ready or failed; a placeholder for a disabled
// branch (false, no exception) ends nothing.
// How one branch's wait ended.
enum class BranchWait : std::uint8_t { Idle, Ready, Aborted };

struct FirstReady {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, BranchWait w) const {
    return (e || w == BranchWait::Ready) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

template <class B>
asio::awaitable<BranchWait> ready_or_idle(B& b, bool disabled) {
  if (disabled) co_return BranchWait::Idle;
  if constexpr (requires { b.wait_ready_quiet(); }) {
    // The losers of a select are cancelled on every wait: no exception for that.
    const bool ready = co_await b.wait_ready_quiet();
    co_return ready ? BranchWait::Ready : BranchWait::Aborted;
  } else {
    co_await b.wait_ready();
    co_return BranchWait::Ready;
  }
}

void rethrow_group_failure(const std::exception_ptr* errors, const BranchWait* waits, std::size_t n);

template <class... B, std::size_t... I>
asio::awaitable<void> wait_any_on_strand(std::tuple<B&...>& t, std::array<bool, sizeof...(B)> disabled,
                                         std::index_sequence<I...>) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, ready_or_idle(std::get<I>(t), disabled[I]), asio::experimental::deferred)...);
  const FirstReady condition;
  auto r = co_await group.async_wait(condition, asio::use_awaitable);
  const std::array<std::exception_ptr, sizeof...(B)> errors{std::get<1 + 2 * I>(r)...};
  const std::array<BranchWait, sizeof...(B)> waits{std::get<2 + 2 * I>(r)...};
  rethrow_group_failure(errors.data(), waits.data(), sizeof...(B));
}

// Waits until one live branch may be ready; the waits of the others are cancelled and finished
// before this returns.
template <class... B>
asio::awaitable<void> wait_any(std::tuple<B&...>& t, const std::array<bool, sizeof...(B)>& disabled) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  co_await on_strand(strand, wait_any_on_strand(t, disabled, std::index_sequence_for<B...>{}));
}

template <std::size_t I, class Out, class B>
void poll_branch(B& b, bool& disabled, std::optional<Out>& out) {
  if (disabled) return;
  auto p = b.poll();
  if (p.state == BranchPoll<typename B::value_type>::Ready) {
    disabled = true;
    out.emplace(std::in_place_index<I>, std::move(*p.value));
  } else if (p.state == BranchPoll<typename B::value_type>::Disabled) {
    disabled = true;
  }
}

template <class Out, class... B, std::size_t... I>
void poll_at(std::tuple<B&...>& t, std::size_t i, std::array<bool, sizeof...(B)>& disabled, std::optional<Out>& out,
             std::index_sequence<I...>) {
  ((i == I ? poll_branch<I>(std::get<I>(t), disabled[I], out) : void()), ...);
}

// The outcome of a two-branch select whose branch 0 is the token: the operation's value, or
// (deadline form) TimedOut when its deadline branch came back empty.
template <class T, class V>
CancelOr<T> op_outcome(std::optional<V>& r) {
  CancelOr<T> out;
  if (r && r->index() == 1) {
    out.end = WaitEnd::Completed;
    out.value.emplace(std::move(std::get<1>(*r)));
  }
  return out;
}

template <class T, class V>
CancelOr<T> deadline_outcome(std::optional<V>& r) {
  CancelOr<T> out;
  if (r && r->index() == 1) {
    auto& v = std::get<1>(*r);
    if (v) {
      out.end = WaitEnd::Completed;
      out.value.emplace(std::move(*v));
    } else {
      out.end = WaitEnd::TimedOut;
    }
  }
  return out;
}

}  // namespace detail

// An operation as a branch: it is started by the first wait and its result is held until polled.
template <class T>
class OpBranch {
 public:
  using value_type = T;
  explicit OpBranch(asio::awaitable<T> op) : op_(std::move(op)) {}

  BranchPoll<T> poll() {
    BranchPoll<T> p;
    if (result_) {
      p.state = BranchPoll<T>::Ready;
      p.value.swap(result_);
    }
    return p;
  }
  asio::awaitable<void> wait_ready() {
    if (result_) co_return;
    if (!op_) {
      // Abandoned part way once already; it cannot be started again.
      co_await detail::wait_until_cancelled();
      co_return;
    }
    auto op = std::move(*op_);
    op_.reset();
    result_.emplace(co_await std::move(op));
  }

 private:
  std::optional<asio::awaitable<T>> op_;
  std::optional<T> result_;
};

// An operation under a deadline that runs from the making of the branch: yields the
// operation's result, or an empty optional when the deadline passed first. The operation is
// looked at before the deadline, so one that completed by the time the deadline is noticed wins.
template <class T>
class DeadlineBranch {
 public:
  using value_type = std::optional<T>;
  DeadlineBranch(asio::awaitable<T> op, std::chrono::steady_clock::duration limit)
      : op_(std::move(op)), timer_(limit) {}

  BranchPoll<value_type> poll() {
    auto p = op_.poll();
    if (p.state == BranchPoll<T>::Ready) return BranchPoll<value_type>::ready(std::move(p.value));
    // The deadline counts only once the operation has had its chance to run.
    if (started_ && timer_.poll().state == BranchPoll<std::monostate>::Ready) {
      return BranchPoll<value_type>::ready(std::nullopt);
    }
    return BranchPoll<value_type>::pending();
  }
  asio::awaitable<void> wait_ready() {
    started_ = true;
    std::tuple<OpBranch<T>&, SleepBranch&> both(op_, timer_);
    const std::array<bool, 2> none_disabled{};
    co_await detail::wait_any(both, none_disabled);
  }

 private:
  OpBranch<T> op_;
  SleepBranch timer_;
  bool started_ = false;
};

// The wait itself. See the top of this file.
template <class... B>
asio::awaitable<std::optional<std::variant<typename B::value_type...>>> select(WaitMode mode, B... branches) {
  static_assert(sizeof...(B) >= 1);
  constexpr std::size_t N = sizeof...(B);
  using Out = std::variant<typename B::value_type...>;
  std::tuple<B&...> t(branches...);
  std::array<bool, N> disabled{};
  for (;;) {
    std::optional<Out> out;
    const std::size_t start = mode == WaitMode::Biased ? 0 : detail::random_start(N);
    for (std::size_t k = 0; k < N && !out; ++k) {
      detail::poll_at(t, (start + k) % N, disabled, out, std::index_sequence_for<B...>{});
    }
    if (out) co_return out;
    bool any_live = false;
    for (bool d : disabled) any_live = any_live || !d;
    if (!any_live) co_return std::nullopt;
    co_await detail::wait_any(t, disabled);
  }
}

// Any operation under a deadline that runs from the call: an empty result when the deadline
// passed first (the operation is then abandoned).
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  if (limit <= std::chrono::steady_clock::duration::zero()) {
    // Already due: the operation still gets its one chance first.
    auto r = co_await select(WaitMode::Biased, DeadlineBranch<T>(std::move(op), limit));
    if (!r) co_return std::nullopt;
    co_return std::move(std::get<0>(*r));
  }
  co_return co_await race_deadline(std::move(op), limit);
}

// Biased: the token, then any operation.
template <class T>
asio::awaitable<CancelOr<T>> select_cancel_or(const CancellationToken& token, asio::awaitable<T> op) {
  return race_cancel_or(token, std::move(op));
}

// Biased: the token, then any operation under a deadline that runs from the call.
template <class T>
asio::awaitable<CancelOr<T>> select_cancel_or(const CancellationToken& token, asio::awaitable<T> op,
                                              std::chrono::steady_clock::duration limit) {
  if (limit > std::chrono::steady_clock::duration::zero())
    co_return co_await race_cancel_or(token, std::move(op), limit);
  auto r = co_await select(WaitMode::Biased, CancelBranch(token), DeadlineBranch<T>(std::move(op), limit));
  CancelOr<T> out;
  if (r && r->index() == 1) {
    auto& v = std::get<1>(*r);
    if (v) {
      out.end = WaitEnd::Completed;
      out.value.emplace(std::move(*v));
    } else {
      out.end = WaitEnd::TimedOut;
    }
  }
  co_return out;
}

// The service's wait for a session event under a deadline (random start): an empty result when
// the time ran out, otherwise the event, a lag notice or the end of the channel.
template <class T>
asio::awaitable<std::optional<BroadcastRecv<T>>> select_sleep_or_broadcast(std::chrono::steady_clock::duration d,
                                                                           BroadcastReceiver<T>& rx) {
  auto r = co_await select(WaitMode::RandomStart, SleepBranch(d), BroadcastBranch<T>(&rx));
  if (r && r->index() == 1) co_return std::optional<BroadcastRecv<T>>(std::move(std::get<1>(*r)));
  co_return std::nullopt;
}

// Outcome of select_cancel_or_mpsc.
template <class A, class B>
struct MpscWait {
  enum Which : std::uint8_t { Cancelled, First, Second, Slept };
  Which which = Cancelled;
  std::optional<A> first;
  std::optional<B> second;
};

// The discovery announcer's wait (random start): cancellation; an item of the first queue; an
// item of the second queue; the sleep. A closed queue only drops out of the race.
template <class A, class B>
asio::awaitable<MpscWait<A, B>> select_cancel_or_mpsc(const CancellationToken& token, QueueReceiver<A>& first,
                                                      QueueReceiver<B>& second,
                                                      std::chrono::steady_clock::duration sleep) {
  auto r = co_await select(WaitMode::RandomStart, CancelBranch(token), QueueBranch<A>(&first), QueueBranch<B>(&second),
                           SleepBranch(sleep));
  MpscWait<A, B> out;
  if (!r) co_return out;
  switch (r->index()) {
    case 1:
      out.which = MpscWait<A, B>::First;
      out.first = std::move(std::get<1>(*r));
      break;
    case 2:
      out.which = MpscWait<A, B>::Second;
      out.second = std::move(std::get<2>(*r));
      break;
    case 3:
      out.which = MpscWait<A, B>::Slept;
      break;
    default:
      break;
  }
  co_return out;
}

}  // namespace vantorile::core
