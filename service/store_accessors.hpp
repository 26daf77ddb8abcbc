#pragma once
// The store reads and flag writes that the commands reach through the service, and the
// mark-read that also tells the window the peer's unread count fell to zero.

#include <string_view>

#include "core/error.hpp"
#include "service/message_status.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

// Sets the read mark of every conversation with the peer to now; on success sends the session
// event UnreadChanged {device_id, 0}. A store failure is returned and nothing is sent.
core::VoidResult mark_read(const core::Database& store, ServiceEventSender& events, std::string_view peer_device_id);

}  // namespace vantorile::service
