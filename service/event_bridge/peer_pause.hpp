#pragma once
// The peer's PAUSE and RESUME frames: the transfers they name move between Active and PausedPeer
// (a resume also ends a local or network-unstable pause), each with its pause row and the message
// status the page shows. Only transfers of the session the frame came on are touched: a peer
// cannot pause or resume another device's transfers by naming their task ids.

#include <string>

#include <asio/awaitable.hpp>

#include "core/wire/control_frames.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

asio::awaitable<void> handle_inbound_pause(AppServicePtr service, std::string session_id, core::PausePayload payload);
asio::awaitable<void> handle_inbound_resume(AppServicePtr service, std::string session_id, core::ResumePayload payload);

}  // namespace vantorile::service
