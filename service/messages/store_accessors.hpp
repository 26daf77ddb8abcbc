#pragma once
// The store reads and flag writes that the commands reach through the service, and the
// mark-read that also tells the window the peer's unread count fell to zero.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/db/conversations.hpp"
#include "core/db/devices.hpp"
#include "core/db/messages.hpp"
#include "service/messages/message_status.hpp"

namespace vantorile::core {
class Database;
}

namespace vantorile::service {

class AppService;

// Sets the read mark of every conversation with the peer to now; on success sends the session
// event UnreadChanged {device_id, 0}. A store failure is returned and nothing is sent.
[[nodiscard]] core::VoidResult mark_read(const core::Database& store, ServiceEventSender& events,
                                         std::string_view peer_device_id);

// The service's forms: each passes its arguments to the store method of the same name and
// returns its answer unchanged, failures included. No cache, no checks, no lock of their own.
[[nodiscard]] core::Result<std::optional<core::DeviceRecord>> get_device(const AppService& service,
                                                                         std::string_view device_id);
// Most recently seen first.
[[nodiscard]] core::Result<std::vector<core::DeviceRecord>> list_recent_devices(const AppService& service,
                                                                                std::uint32_t limit);
// A device id without a row changes nothing and succeeds.
[[nodiscard]] core::VoidResult set_device_muted(const AppService& service, std::string_view device_id, bool muted);
[[nodiscard]] core::VoidResult set_device_hidden(const AppService& service, std::string_view device_id, bool hidden);
[[nodiscard]] core::VoidResult set_device_pinned(const AppService& service, std::string_view device_id, bool pinned);
// The remark trimmed; an absent or blank one clears the stored one. True when a row was changed.
[[nodiscard]] core::Result<bool> update_device_remark(const AppService& service, std::string_view device_id,
                                                      std::optional<std::string_view> remark);
// Latest message first.
[[nodiscard]] core::Result<std::vector<core::SessionRecord>> list_sessions(const AppService& service);
// One page, the newest `limit` after the `offset` newest, oldest first, payloads decoded.
[[nodiscard]] core::Result<std::vector<core::MessageRecord>> list_messages(const AppService& service,
                                                                           std::string_view session_id,
                                                                           std::uint32_t limit, std::uint32_t offset);
[[nodiscard]] core::Result<std::vector<core::MessageRecord>> list_messages_by_device(const AppService& service,
                                                                                     std::string_view peer_device_id,
                                                                                     std::uint32_t limit,
                                                                                     std::uint32_t offset);
// Newest first, at most `limit`.
[[nodiscard]] core::Result<std::vector<core::MessageRecord>> search_messages(const AppService& service,
                                                                             std::string_view query,
                                                                             std::uint32_t limit);
[[nodiscard]] core::Result<core::UnreadCounts> unread_counts(const AppService& service);
// mark_read on the service's store and event channel.
[[nodiscard]] core::VoidResult mark_read(const AppService& service, std::string_view peer_device_id);

}  // namespace vantorile::service
