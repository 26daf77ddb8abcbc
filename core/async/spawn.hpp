#pragma once
// The one way to start a task nobody awaits: an exception escaping it is logged with the
// task's name instead of vanishing (or ending the process) inside the executor.

#include <exception>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

namespace vantorile::core {

namespace detail {
void log_escaped(const std::string& task, std::exception_ptr e) noexcept;
}

template <typename Executor, typename T>
void spawn_logged(const Executor& ex, asio::awaitable<T> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e, auto&&...) {
    if (e) detail::log_escaped(name, e);
  });
}

}  // namespace vantorile::core
