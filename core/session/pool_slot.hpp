#pragma once
// Pool-slot connections: a session's pool made on first use with its base slots dialled in
// parallel, single slots dialled on demand, and retiring or dropping a session's pool.
//
// Every slot dial checks the certificate the peer presented against the device's pinned
// fingerprint, exactly as the session connect does: file data never goes to a device that was
// not authenticated.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/session/worker_pool.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {

class SessionManager;

// The session's pool; made (and its base slots dialled) when there is none. Never fails.
asio::awaitable<std::shared_ptr<WorkerPool>> ensure_pool(std::shared_ptr<SessionManager> mgr, std::string session_id,
                                                         DeviceInfo peer, TransferTuning tuning);

// One base slot: the index with the connected stream, or with null when a step failed (logged).
asio::awaitable<std::pair<std::uint8_t, SlotConnection>> dial_pool_slot(std::shared_ptr<SessionManager> mgr,
                                                                        std::uint8_t slot_index, DeviceInfo peer,
                                                                        std::string session_id, std::string our_id);

// One slot on demand: an extra slot (reconnect_for_slot none), the replacement of a failed slot
// (its own index as both), or a reverse slot (the requester's session id).
asio::awaitable<Result<SlotConnection>> redial_pool_slot(std::shared_ptr<SessionManager> mgr, std::string session_id,
                                                         DeviceInfo peer, std::uint8_t slot_index,
                                                         std::optional<std::uint8_t> reconnect_for_slot);

// Marks every Idle or Busy slot of the session's pool Dead and closes the connections it holds.
asio::awaitable<void> invalidate_pool_for_session(std::shared_ptr<SessionManager> mgr, std::string session_id);

// Takes the session's pool out of the table (null when there was none).
asio::awaitable<std::shared_ptr<WorkerPool>> remove_pool_for_session(std::shared_ptr<SessionManager> mgr,
                                                                     std::string session_id);

}  // namespace vantorile::core
