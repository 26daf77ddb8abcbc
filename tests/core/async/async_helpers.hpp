#pragma once
// Small helpers for the tests of the async primitives: run a coroutine to its end, make a
// loopback TCP pair.

#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace vantorile::test {

// Runs the coroutine made by f() on io (with `threads` threads running io) until it completes,
// and returns its result (rethrowing its exception). io is restarted afterwards so it can be reused.
template <class F>
auto run_on(asio::io_context& io, F&& f, int threads = 1) {
  auto fut = asio::co_spawn(io, std::forward<F>(f)(), asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  io.restart();
  return fut.get();
}

template <class F>
auto run_async(F&& f, int threads = 1) {
  asio::io_context io;
  return run_on(io, std::forward<F>(f), threads);
}

// A connected pair of loopback TCP sockets on io.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(asio::io_context& io) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// Lets every handler that is ready run before the caller goes on.
inline asio::awaitable<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace vantorile::test
