/*
 * Suspends the awaiting coroutine on a timer bound to its own executor, so no thread blocks.
 */
#include "core/async/sleep.hpp"

#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vantorile::core {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  // redirect_error stores a cancellation in ec instead of throwing it.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace vantorile::core
