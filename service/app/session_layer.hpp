#pragma once
// The service's calls into the session layer, in one place.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/async/broadcast.hpp"
#include "core/base/error.hpp"
#include "core/discovery/local_networks.hpp"
#include "core/session/session_event.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {
class SessionManager;
}

namespace vantorile::service {

class AppService;

// The session layer for this service: a copy of its identity, the given record, the shared store,
// and dial candidates from the same interface list discovery uses.
[[nodiscard]] core::Result<std::shared_ptr<core::SessionManager>> make_session_manager(AppService& service,
                                                                                       core::DeviceInfo self);

// Binds the configured address and port and starts the accept loop.
asio::awaitable<core::VoidResult> start_session_listener(AppService& service);

asio::awaitable<void> set_session_preferred_bind(AppService& service, std::string peer_ip, core::Ipv4Addr bind);
// The local address recorded for the peer address text (exact text match), as dotted text.
asio::awaitable<std::optional<std::string>> session_preferred_bind_ip(AppService& service, std::string_view peer_ip);

core::BroadcastReceiver<core::SessionEvent> subscribe_session_events(const AppService& service);

// The handshake record after a profile change. Without a nickname its name goes back to the
// device name (the session layer alone would keep the cleared nickname as the name).
void announce_profile_to_sessions(AppService& service, std::optional<std::string> nickname,
                                  std::optional<std::string> avatar);
// The record this device sends in handshakes now.
core::DeviceInfo session_handshake_record(const AppService& service);

// A live session with the device (reused or dialled); its id.
asio::awaitable<core::Result<std::string>> connect_session(AppService& service, core::DeviceInfo device);
// The record the peer of a live session introduced itself with; none when the session is gone.
asio::awaitable<std::optional<core::DeviceInfo>> session_peer(AppService& service, std::string_view session_id);
// Its device id alone.
asio::awaitable<std::optional<std::string>> session_peer_id(AppService& service, std::string_view session_id);

}  // namespace vantorile::service
