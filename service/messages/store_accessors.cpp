/*
 * Passes the window's reads and small edits of devices, sessions and messages on to the service's
 * store. Arguments go through unchanged, and the store's result or error comes back as it is.
 * Marking a peer as read is the exception: it also sends an event once the store has succeeded.
 */
#include "service/messages/store_accessors.hpp"

#include "core/db/database.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

// The store is written first, and on its error the function returns without an event, so listeners
// are not told of a change that failed. The count sent is a fixed 0, not one read back, and it
// goes out even if nothing was unread before.
core::VoidResult mark_read(const core::Database& store, ServiceEventSender& events, std::string_view peer_device_id) {
  if (auto r = store.mark_device_read(peer_device_id); !r) return r;
  events.send(service_event::Session{core::session_event::UnreadChanged{std::string(peer_device_id), 0}});
  return {};
}

// There are two layers to test: the Result for a store error first, then the optional, which can
// be empty on success.
core::Result<std::optional<core::DeviceRecord>> get_device(const AppService& service, std::string_view device_id) {
  return service.store()->get_device(device_id);
}

core::Result<std::vector<core::DeviceRecord>> list_recent_devices(const AppService& service, std::uint32_t limit) {
  return service.store()->list_recent_devices(limit);
}

core::VoidResult set_device_muted(const AppService& service, std::string_view device_id, bool muted) {
  return service.store()->set_device_muted(device_id, muted);
}

core::VoidResult set_device_hidden(const AppService& service, std::string_view device_id, bool hidden) {
  return service.store()->set_device_hidden(device_id, hidden);
}

core::VoidResult set_device_pinned(const AppService& service, std::string_view device_id, bool pinned) {
  return service.store()->set_device_pinned(device_id, pinned);
}

// An absent remark and an empty one reach the store as different values, so callers must not swap
// them.
core::Result<bool> update_device_remark(const AppService& service, std::string_view device_id,
                                        std::optional<std::string_view> remark) {
  return service.store()->update_device_remark(device_id, remark);
}

core::Result<std::vector<core::SessionRecord>> list_sessions(const AppService& service) {
  return service.store()->list_sessions();
}

// Neither limit nor offset is checked or capped here.
core::Result<std::vector<core::MessageRecord>> list_messages(const AppService& service, std::string_view session_id,
                                                             std::uint32_t limit, std::uint32_t offset) {
  return service.store()->list_messages(session_id, limit, offset);
}

core::Result<std::vector<core::MessageRecord>> list_messages_by_device(const AppService& service,
                                                                       std::string_view peer_device_id,
                                                                       std::uint32_t limit, std::uint32_t offset) {
  return service.store()->list_messages_by_device(peer_device_id, limit, offset);
}

core::Result<std::vector<core::MessageRecord>> search_messages(const AppService& service, std::string_view query,
                                                               std::uint32_t limit) {
  return service.store()->search_messages(query, limit);
}

core::Result<core::UnreadCounts> unread_counts(const AppService& service) { return service.store()->unread_counts(); }

// Joins the service's own store and event sender for the form above, which can also be called
// without an AppService.
core::VoidResult mark_read(const AppService& service, std::string_view peer_device_id) {
  return mark_read(*service.store(), service.event_tx(), peer_device_id);
}

}  // namespace vantorile::service
