/*
 * Appends transfers to the mutex-guarded admission queue, announces their place, and compares the
 * running count with the configured limit.
 */
#include "service/outgoing/admission_queue.hpp"

#include <limits>

#include "service/app/transfer_lookups.hpp"

namespace vantorile::service {

asio::awaitable<std::size_t> enqueue_admission(AppService& service, QueuedAdmission entry) {
  // Keep the record alive across the wait for the mutex, whatever the caller holds.
  auto admission = service.admission();
  auto queue = co_await admission->queue.lock();
  queue->push_back(std::move(entry));
  // Read under the same lock as the push: with two entries already waiting, this one gets 3.
  co_return queue->size();
}

asio::awaitable<std::uint32_t> queue_for_admission(AppService& service, QueuedAdmission entry) {
  // Copied first, because the entry is moved away before the event needs its id.
  std::string task_id = entry.task_id;
  const std::size_t length = co_await enqueue_admission(service, std::move(entry));
  const auto position =
      static_cast<std::uint32_t>(std::min<std::size_t>(length, std::numeric_limits<std::uint32_t>::max()));
  // The queue's lock was released when enqueue_admission finished, so the event is raised outside
  // it.
  service.emit_event(service_event::TaskQueued{std::move(task_id), position});
  co_return position;
}

bool admission_limit_reached(const AppService& service) {
  return active_task_count(service) >= service.max_concurrent_tasks_setting();
}

}  // namespace vantorile::service
