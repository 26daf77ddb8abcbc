/*
 * Starts the pool threads, which all run one io_context that a work guard keeps running while
 * idle, and joins them in stop(), which the destructor also calls.
 */
#include "apps/desktop/shell/lifecycle/runtime.hpp"

#include <pthread.h>

#include <fmt/format.h>

namespace vantorile::desktop {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = kDefaultThreads;
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      const auto name = fmt::format("runtime-{}", i);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      io_.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  // Handlers still queued are not waited for.
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace vantorile::desktop
