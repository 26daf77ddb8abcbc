/*
 * Clears a peer's unread state in the store first and announces the zero count only once that
 * write has succeeded.
 */
#include "service/store_accessors.hpp"

#include "core/db/database.hpp"

namespace vantorile::service {

core::VoidResult mark_read(const core::Database& store, ServiceEventSender& events, std::string_view peer_device_id) {
  if (auto r = store.mark_device_read(peer_device_id); !r) return r;
  events.send(service_event::Session{core::session_event::UnreadChanged{std::string(peer_device_id), 0}});
  return {};
}

}  // namespace vantorile::service
