/*
 * Logs an exception that escaped a task, rethrowing it to recover its type.
 */
#include "core/async/spawn.hpp"

#include "core/base/log.hpp"

namespace vantorile::core::detail {

void log_escaped(const std::string& task, std::exception_ptr e) noexcept {
  try {
    // Needs a non-null e; spawn_logged tests it first.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    async_log()->error("Task {} ended with an exception: {}", task, ex.what());
  } catch (...) {
    async_log()->error("Task {} ended with an unknown exception", task);
  }
}

}  // namespace vantorile::core::detail
