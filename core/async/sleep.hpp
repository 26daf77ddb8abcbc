#pragma once
// A pause on the awaiting coroutine's executor.

#include <chrono>

#include <asio/awaitable.hpp>

namespace vantorile::core {

// Waits `d`; a cancelled wait ends early without an error.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vantorile::core
