#pragma once
// Sending an outgoing file or folder again after it failed, was interrupted, paused or ended,
// from its stored intent: a fresh offer of the same task id (and, for a folder, the same
// children) marked auto_accept, so the peer takes it without asking its user again.
//
// The new transfer context is registered before the offer goes out (the peer may answer at
// once), a retry while another one of the same task is in flight is refused, a failed offer
// puts the earlier context back, and the replaced context is ended so that none of its tasks
// can come back to life beside the new one.

#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

asio::awaitable<core::VoidResult> retry_send(AppServicePtr service, std::string session_id, std::string message_id);

}  // namespace vantorile::service
