/*
 * Helps to connect to a typed address: tells whether it is this device's own, builds a placeholder
 * device for it, and describes the session once there is one. The placeholder and the last-resort
 * result form their id alike, from the prefix and the address. Store reads happen directly in the
 * calling thread.
 */
#include "service/app/connect_result.hpp"

#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

bool is_own_address(const AppService& service, std::string_view ip) {
  if (ip == "127.0.0.1" || ip == "localhost") return true;
  // Bound to one address, that address is this program's own even where no interface lists it
  // (loopback); dialling it would open a session with ourselves.
  if (service.config().listen_address != "0.0.0.0" && ip == service.config().listen_address) return true;
  // Addresses are compared as text, so `ip` must be spelled the way the interface list spells it.
  for (const auto& [address, iface] : service.discovery_service()->usable_local_ips()) {
    if (address == ip) return true;
  }
  return false;
}

core::DeviceInfo provisional_device(std::string_view ip, std::uint16_t port) {
  core::DeviceInfo d;
  d.id = std::string(kManualDevicePrefix) + std::string(ip);
  d.name = std::string(ip);
  // A placeholder, not a finding: connect_result_for says "unknown" when neither a row nor a
  // handshake tells the platform.
  d.platform = core::Platform::Linux;
  d.ip = std::string(ip);
  d.port = port;
  return d;
}

core::Result<ConnectResult> connect_result_for(const core::Database& store, std::string_view session_id,
                                               std::string_view ip, std::uint16_t port,
                                               const core::DeviceInfo* handshake) {
  auto session = store.get_session_record(session_id);
  if (!session) return core::fail(std::move(session.error()));
  std::string peer_id = *session ? (*session)->peer_device_id : std::string();
  // The handshake's id serves when the session has no row or names no peer. A failed session read
  // has already returned its error, unlike a failed device read below.
  if (peer_id.empty() && handshake) peer_id = handshake->id;

  ConnectResult out;
  out.session_id = std::string(session_id);
  out.device_ip = std::string(ip);
  out.device_port = port;
  auto row = store.get_device(peer_id);
  // The device row wins over the handshake. If the session names peer A but A has no row, the
  // handshake's own id is reported.
  if (row && *row) {
    const auto& r = **row;
    out.device_id = r.id;
    out.device_name = r.nickname ? *r.nickname : r.name;
    out.device_platform = r.platform;
  } else if (handshake) {
    out.device_id = handshake->id;
    out.device_name = handshake->nickname ? *handshake->nickname : handshake->name;
    out.device_platform = std::string(core::platform_as_str(handshake->platform));
  } else {
    // A failed read counts as no row: the session is up, the provisional values serve.
    out.device_id = std::string(kManualDevicePrefix) + std::string(ip);
    out.device_name = std::string(ip);
    out.device_platform = "unknown";
  }
  return out;
}

}  // namespace vantorile::service
