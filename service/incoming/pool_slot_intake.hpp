#pragma once
// Hands the pool-slot connections the listener parks to the receiving side of the slot pool. The
// event bridge starts one of these for every accepted or redialed pool-slot connection.

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

// Takes the parked stream and installs it as a receiver slot of the session; `peer_device_id` is
// the device the connection authenticated as (its data is taken only for that device's offers). A stream that is
// gone (already taken, never parked) is logged and counts as success.
asio::awaitable<core::VoidResult> attach_pool_slot_stream(AppServicePtr service, std::string session_id,
                                                          std::uint64_t stream_id, std::uint8_t slot_index,
                                                          std::string peer_device_id = {});

// Puts a stream the sender redialed in place of the slot's old connection; stale or unknown
// slots have their new stream closed.
asio::awaitable<void> reattach_pool_slot_stream(AppServicePtr service, std::string session_id, std::uint64_t stream_id,
                                                std::uint64_t sender_generation, std::uint8_t slot_index,
                                                std::string peer_device_id = {});

}  // namespace vantorile::service
