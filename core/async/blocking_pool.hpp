#pragma once
// The pool of threads for blocking work (file system, SQLite), kept off the I/O threads.
//
//   BlockingPool pool(4);
//   Result<Bytes> data = co_await run_blocking(pool, [&] { return read_whole_file(path); });
//
// run_blocking runs fn on a pool thread and resumes the caller on its own executor afterwards.
// The call is not cancellable: once started, fn runs to its end and the caller resumes after it.
// fn should report failures as values; an exception it throws is rethrown in the caller.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

namespace vantorile::core {

class BlockingPool {
 public:
  // threads == 0 picks a default from the number of processors (at least 2).
  explicit BlockingPool(std::size_t threads = 0);
  ~BlockingPool();  // waits for work already queued
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t thread_count() const { return threads_; }
  // Ends the pool once queued work has run; later run_blocking calls never complete.
  void join();

  // Queues fn on a pool thread and returns at once.
  void post(std::move_only_function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t threads_;
};

namespace detail {
// Runs fn on the pool, then resumes the awaiting coroutine on its own executor.
asio::awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> fn);
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job = [&fn, &error] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_pool(pool, std::move(job));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    std::move_only_function<void()> job = [&fn, &out, &error] {
      try {
        out.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_pool(pool, std::move(job));
    if (error) std::rethrow_exception(error);
    co_return std::move(*out);
  }
}

}  // namespace vantorile::core
