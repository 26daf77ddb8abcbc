/*
 * Works off the queue of waiting transfers. The outer loop keeps only a weak reference to the
 * service plus the shared admission state, sleeps until a wake-up or the tick, then locks the
 * service for one pass. A pass checks the limit, pops the front entry under the queue lock and
 * starts it with the lock released, until the limit is reached or the queue is empty.
 */
#include "service/control/admission_drain.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/async/select_any.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/transfer_lookups.hpp"
#include "service/base/engine_log.hpp"
#include "service/control/offer_answer.hpp"
#include "service/outgoing/admission_queue.hpp"
#include "service/outgoing/transfer_start.hpp"

namespace vantorile::service {

namespace {

using core::MessageStatus;

constexpr std::array kEndedOfferStatuses = {
    MessageStatus::Failed,    MessageStatus::Expired,     MessageStatus::Rejected,       MessageStatus::Completed,
    MessageStatus::Cancelled, MessageStatus::Interrupted, MessageStatus::CancelledByPeer};

// A stored text this version does not know is no ended offer.
bool is_ended_offer_status(std::string_view text) {
  const auto status = core::message_status_from_text(text);
  return status &&
         std::find(kEndedOfferStatuses.begin(), kEndedOfferStatuses.end(), *status) != kEndedOfferStatuses.end();
}

// The status of the receiver entry's offer: the first file message among the session's 200
// newest whose payload names the task; none when the read fails or there is no such message.
std::optional<std::string> offer_status(const AppService& service, const QueuedAdmission& e) {
  // An entry with an empty task id matches no message and so also ends up with no status.
  auto page = service.store()->list_messages(e.session_id, 200, 0);
  if (!page) return std::nullopt;
  for (const auto& m : *page) {
    if (m.msg_type != "file" || e.task_id.empty()) continue;
    if (core::stored_payload_task_id(m.payload) == e.task_id) return m.status;
  }
  return std::nullopt;
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// Owns the admission state by value, so the notifier outlives the wait even when the service goes
// away meanwhile.
asio::awaitable<bool> woken(std::shared_ptr<Admission> admission) {
  co_await admission->notify.notified();
  co_return true;
}

}  // namespace

asio::awaitable<void> drain_admission_once(AppServicePtr service) {
  auto log = engine::api_log();
  for (;;) {
    // Asked again before each entry and before the pop, so an entry stays queued when there is no
    // room.
    if (co_await service->run_blocking([&service] { return admission_limit_reached(*service); })) co_return;
    std::optional<QueuedAdmission> entry;
    {
      // The scope frees the queue lock before the entry is handled, since respond_to_file may put
      // it back in the queue. The guard is declared after the shared pointer and so is released
      // first.
      auto admission = service->admission();
      auto queue = co_await admission->queue.lock();
      if (queue->empty()) co_return;
      entry = std::move(queue->front());
      queue->pop_front();
    }
    service->emit_event(service_event::TaskDequeued{entry->task_id});
    if (entry->kind == QueuedAdmission::Kind::Sender) {
      auto r = co_await handle_file_accepted(service, entry->task_id);
      if (!r) log->warn("F13 queued sender admit failed for {}: {}", entry->task_id, r.error().display());
      continue;
    }
    const QueuedAdmission& e = *entry;
    const auto status = co_await service->run_blocking([&service, &e] { return offer_status(*service, e); });
    // No status counts as ended: the entry, already popped, is dropped without any answer to the
    // peer.
    const bool ended = !status || is_ended_offer_status(*status);
    if (ended) {
      log->info("F13 drain: skipping queued recv-accept for task_id={} (offer status: {})", e.task_id,
                optional_text(status));
      continue;
    }
    // This checks the limit once more itself: if the room went meanwhile, the entry is queued
    // again and success comes back. An error is only logged.
    auto r = co_await respond_to_file(service, e.session_id, e.task_id, true, e.target_dir);
    if (!r) log->warn("F13 queued receiver admit failed for {}: {}", e.task_id, r.error().display());
  }
}

asio::awaitable<void> drain_admission_queue(std::weak_ptr<AppService> weak) {
  std::shared_ptr<Admission> admission;
  if (auto s = weak.lock()) admission = s->admission();
  if (!admission) co_return;
  for (;;) {
    // A wake-up or a second, whichever comes first.
    (void)co_await core::with_deadline(woken(admission), kAdmissionDrainTick);
    auto service = weak.lock();
    if (!service) co_return;
    co_await drain_admission_once(std::move(service));
  }
}

ServiceTask admission_drain_task() {
  return [](AppServicePtr service) -> asio::awaitable<void> {
    std::weak_ptr<AppService> weak = service;
    service.reset();  // the drain must not keep the service alive
    co_await drain_admission_queue(std::move(weak));
  };
}

}  // namespace vantorile::service
