#pragma once
// The TLS configurations every connection between two devices uses: both sides present their
// own self-signed certificate; any certificate is accepted as presented and the handshake
// signature is checked against it by TLS itself. Who the peer is gets decided afterwards, by
// the session layer pinning the fingerprint that peer_certificate_fingerprint gives.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/identity/identity.hpp"

namespace asio::ssl {
class context;
}
struct ssl_st;

namespace vantorile::core {

// The server name every client sends; no verifier looks at it.
inline constexpr std::string_view kTlsServerName = "vantorile";

using TlsContextPtr = std::shared_ptr<asio::ssl::context>;

// TLS 1.2 and 1.3; asks every client for a certificate and refuses a client without one.
[[nodiscard]] Result<TlsContextPtr> tls_server_config(const DeviceIdentity& identity);
// TLS 1.2 and 1.3; presents the identity's certificate when the server asks for one.
[[nodiscard]] Result<TlsContextPtr> tls_client_config(const DeviceIdentity& identity);

// The fingerprint of the certificate the peer presented on an established connection (either
// side); none when it presented none.
std::optional<std::string> peer_certificate_fingerprint(const ssl_st* ssl);

template <typename Stream>
requires requires(Stream& s) { s.native_handle(); }
std::optional<std::string> peer_certificate_fingerprint(Stream& stream) {
  return peer_certificate_fingerprint(stream.native_handle());
}

}  // namespace vantorile::core
