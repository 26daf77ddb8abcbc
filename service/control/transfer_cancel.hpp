#pragma once
// The user's cancel of one transfer, in either direction, running, waiting or paused: its context
// ends as CancelledByLocal (a pause does not hold it back), its tasks stop on the token, what it
// left on disk and in the store is cleaned up, "cancelled" (USER_CANCELLED) is written where no
// running send will write its own status, the peer is told and the admission queue moves on.
//
// A transfer without a context is cancelled too when it is only waiting: an accepted file whose
// data has not started, or an offer waiting in the admission queue.

#include <string>

#include <asio/awaitable.hpp>

#include "service/app/app_service.hpp"

namespace vantorile::service {

// Always succeeds; failures on the way are ignored.
asio::awaitable<void> cancel_transfer(AppServicePtr service, std::string task_id, std::string session_id);

}  // namespace vantorile::service
