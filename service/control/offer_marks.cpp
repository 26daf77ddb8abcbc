/*
 * Writes the user's answer into the offer's message rows before the answer itself runs, and takes
 * it back if the answer fails. The conversation's newest rows are filtered down to the offer's,
 * and each is remembered with its old and its written status. respond_to_file then runs, and on
 * failure the remembered marks drive a second pass over the store.
 */
#include "service/control/offer_marks.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/wire/payloads.hpp"
#include "service/base/engine_log.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

std::vector<core::MessageRecord> offer_messages_of_task(const std::vector<core::MessageRecord>& messages,
                                                        std::string_view task_id) {
  std::vector<core::MessageRecord> out;
  if (task_id.empty()) return out;
  for (const auto& m : messages) {
    if (m.msg_type != "file" || m.direction != "incoming") continue;
    if (core::stored_payload_task_id(m.payload) != task_id) continue;
    out.push_back(m);
  }
  return out;
}

asio::awaitable<core::VoidResult> answer_file_offer(AppServicePtr service, std::string session_id, std::string task_id,
                                                    bool accept, std::optional<std::filesystem::path> target_dir,
                                                    AnswerSender send_answer) {
  auto listed = co_await service->run_blocking(
      [&service, &session_id] { return service->store()->list_messages(session_id, kOfferMarkWindow, 0); });
  if (!listed) co_return core::fail(listed.error());

  using core::MessageStatus;
  // Also the value the put-back compares against, so it has to be exactly what is written to the
  // rows.
  const MessageStatus written = accept ? MessageStatus::Sending : MessageStatus::Rejected;
  std::vector<OfferMark> marks;
  for (const auto& m : offer_messages_of_task(*listed, task_id)) {
    // A status this version does not know could not be put back: such a message is not marked.
    const auto previous = core::message_status_from_text(m.status);
    if (!previous) {
      engine::api_log()->warn("respond_to_file: offer message {} has an unknown status {}; not marked", m.id, m.status);
      continue;
    }
    marks.push_back({m.id, *previous, written});
  }
  // A failed write does not stop the answer. Its row does not read as marked later, so the
  // put-back passes it over.
  co_await service->run_blocking([&service, &marks] {
    for (const auto& mark : marks) (void)service->store()->update_message_status(mark.message_id, mark.written_status);
  });

  auto answered =
      co_await respond_to_file(service, session_id, task_id, accept, std::move(target_dir), std::move(send_answer));
  if (answered || marks.empty()) co_return answered;

  // Put back only what still reads as marked: a status the answer wrote itself stands.
  co_await service->run_blocking([&service, &marks] {
    std::vector<std::string> ids;
    for (const auto& mark : marks) ids.push_back(mark.message_id);
    auto now = service->store()->get_messages_by_ids(ids);
    if (!now) {
      engine::api_log()->warn("respond_to_file: could not read back the marked offer err={}", now.error().display());
      return;
    }
    for (const auto& mark : marks) {
      for (const auto& row : *now) {
        // For example, a row marked PendingAccept -> Sending goes back to PendingAccept if it
        // still reads Sending. If the answer has meanwhile set it to Interrupted, the comparison
        // fails and Interrupted stays. A mark without a row in the read-back changes nothing.
        if (row.id == mark.message_id && core::status_is(row.status, mark.written_status)) {
          (void)service->store()->update_message_status(mark.message_id, mark.previous_status);
        }
      }
    }
  });
  co_return answered;
}

}  // namespace vantorile::service
