#pragma once
// The one way to start a task nobody awaits: an exception escaping it is logged with the
// task's name instead of vanishing inside the executor.

#include <exception>
#include <string>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

namespace vantorile::core {

namespace detail {
void log_escaped(const std::string& task, std::exception_ptr e) noexcept;
}

// `where` is an executor or an execution context; `task` an asio::awaitable or a function object
// returning one (kept alive in the frame, so a capturing lambda may be passed).
template <typename Where, typename Task>
void spawn_logged(Where&& where, Task&& task, std::string name) {
  asio::co_spawn(std::forward<Where>(where), std::forward<Task>(task),
                 [name = std::move(name)](std::exception_ptr e, auto&&...) {
                   if (e) detail::log_escaped(name, e);
                 });
}

// The same, with `slot` (of a cancellation signal the caller keeps) cancelling the task.
template <typename Where, typename Task>
void spawn_logged(Where&& where, Task&& task, std::string name, asio::cancellation_slot slot) {
  asio::co_spawn(std::forward<Where>(where), std::forward<Task>(task),
                 asio::bind_cancellation_slot(slot, [name = std::move(name)](std::exception_ptr e, auto&&...) {
                   if (e) detail::log_escaped(name, e);
                 }));
}

}  // namespace vantorile::core
