#pragma once
// Offering one file on a live session: the offer goes on the wire first, then the outgoing
// message ("pending_accept"), the conversation's preview, the Pending transfer context and the
// intent from which the transfer can later be sent or sent again. No file bytes move here.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

struct SendResult {
  std::string message_id;
  std::string task_id;
};

// `thumbnail`: the JPEG data URL made by the caller, when there is one.
asio::awaitable<core::Result<SendResult>> send_file(AppServicePtr service, std::string session_id,
                                                    std::string file_path,
                                                    std::optional<std::string> thumbnail = std::nullopt);

}  // namespace vantorile::service
