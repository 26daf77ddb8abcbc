#pragma once
// Reverse pool slots: the sender could not dial enough slots to this device and asked for them
// (system action pool_slot_request), so this side dials them and receives on them.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "service/app/app_service.hpp"
#include "service/engine/slot_dialer.hpp"

namespace vantorile::service {

// Dials slots 0 .. count-1 to the session's peer one after another and installs each as a
// receiver slot; the first failed dial ends it. Each slot's introduction names the session by
// `requester_session_id`, the requester's own id of it, so that its waiting transfer finds the
// slot (empty: `session_id`, this side's id). Meant to be spawned as a task of its own.
asio::awaitable<void> open_reverse_pool_slots(AppServicePtr service, std::string session_id, std::uint32_t count,
                                              std::string requester_session_id = {});
// The same through the given dialler (tests).
asio::awaitable<void> open_reverse_pool_slots(AppServicePtr service, std::string session_id, std::uint32_t count,
                                              engine::SlotDialer dial, std::string requester_session_id = {});

}  // namespace vantorile::service
