/*
 * Runs blocking functions on an Asio thread pool and brings the awaiting coroutine back to its own
 * executor. run_on_pool packs the coroutine's completion handler and fn into one job and queues it
 * through post; once fn returns, the job posts the handler back. Destruction goes through join, so
 * it blocks until queued jobs have run.
 */
#include "core/async/blocking_pool.hpp"

#include <algorithm>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace vantorile::core {

struct BlockingPool::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  asio::thread_pool pool;
};

// hardware_concurrency() may return 0 when the count is unknown; the floor turns 0 or 1 into 2.
static std::size_t default_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

BlockingPool::BlockingPool(std::size_t threads) : threads_(threads == 0 ? default_threads() : threads) {
  impl_ = std::make_unique<Impl>(threads_);
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->pool.join(); }

void BlockingPool::post(std::move_only_function<void()> fn) { asio::post(impl_->pool.get_executor(), std::move(fn)); }

namespace detail {

asio::awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> fn) {
  auto initiation = [&pool](auto handler, std::move_only_function<void()> f) {
    // The caller's executor keeps work while fn runs, so its io_context stays alive for the
    // resumption.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    pool.post([h = std::move(handler), f = std::move(f), work]() mutable {
      // Must not throw, or the handler is never posted; run_blocking's job stores exceptions
      // instead.
      f();
      asio::post(work, std::move(h));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable, std::move(fn));
}

}  // namespace detail
}  // namespace vantorile::core
