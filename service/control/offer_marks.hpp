#pragma once
// The user's answer to an incoming offer as the page sees it at once: the offer's message reads
// "sending" (accepted) or "rejected" before the answer is worked out, and goes back to what it
// read before when the answer fails, unless the answer wrote a status of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/db/database.hpp"
#include "service/app/app_service.hpp"
#include "service/control/offer_answer.hpp"

namespace vantorile::service {

// Messages of the conversation that are looked at for the offer: the newest ones only.
inline constexpr std::uint32_t kOfferMarkWindow = 100;

struct OfferMark {
  std::string message_id;
  core::MessageStatus previous_status;
  core::MessageStatus written_status;
};

// The incoming file messages among `messages` whose payload's task_id is exactly `task_id` (an
// empty id names none).
std::vector<core::MessageRecord> offer_messages_of_task(const std::vector<core::MessageRecord>& messages,
                                                        std::string_view task_id);

// Lists the conversation's newest messages, marks the offer's and answers with the service's
// respond_to_file; on its failure the marks still standing are put back. A failed listing
// answers its error and nothing else happens.
asio::awaitable<core::VoidResult> answer_file_offer(AppServicePtr service, std::string session_id, std::string task_id,
                                                    bool accept, std::optional<std::filesystem::path> target_dir,
                                                    AnswerSender send_answer = {});

}  // namespace vantorile::service
