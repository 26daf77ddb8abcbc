/*
 * Builds the TLS contexts for both ends of a connection from a DeviceIdentity, and computes the
 * fingerprint of the certificate a peer presented. Both factories go through build, which creates
 * the context, limits the protocol versions, decodes and installs certificate and key, then sets
 * the verify mode by side. A step whose check fails returns at once, and the shared pointer frees
 * the half-built context. As the verify callback accepts any certificate, the caller has to judge
 * the fingerprint after the handshake.
 */
#include "core/identity/tls_config.hpp"

#include <asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/base/openssl_error.hpp"

namespace vantorile::core {

namespace {

// The closing zero byte is not part of the context: sizeof minus 1 leaves the nine letters.
constexpr unsigned char kSessionIdContext[] = "vantorile";

CoreError config_error(std::string_view what) {
  return CoreError::tls_handshake_failed(fmt::format("{}: {}", what, openssl_error_text("refused")));
}

// AcceptAnyCertVerifier and AcceptAnyClientCertVerifier: the certificate is taken as presented
// (no issuer, name, validity or revocation check). The handshake signature is still checked
// by TLS against the presented certificate's key, so the peer proves it holds that key.
int accept_any_certificate(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) { return 1; }

enum class Side { Server, Client };

Result<TlsContextPtr> build(const DeviceIdentity& identity, Side side) {
  // Empties this thread's OpenSSL error queue, so that entries left by earlier work do not mix
  // with those of the calls below.
  ERR_clear_error();
  TlsContextPtr ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(side == Side::Server ? asio::ssl::context::tls_server
                                                                    : asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail(CoreError::tls_handshake_failed(e.what()));
  }
  SSL_CTX* native = ctx->native_handle();

  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return fail(config_error("protocol versions"));
  }
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);

  const unsigned char* p = identity.cert_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(identity.cert_der.size())),
                                                   &X509_free);
  // d2i_X509 moved p past the bytes it used, so bytes left over after the certificate are refused
  // too.
  if (!cert || p != identity.cert_der.data() + identity.cert_der.size()) return fail(config_error("certificate"));

  p = identity.key_der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity.key_der.size())), &PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return fail(config_error("private key (PKCS#8)"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(p8.get()), &EVP_PKEY_free);
  if (!key) return fail(config_error("private key (PKCS#8)"));

  // The context takes its own references to certificate and key; the unique_ptrs still free theirs
  // on return.
  if (SSL_CTX_use_certificate(native, cert.get()) != 1) return fail(config_error("certificate"));
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1) return fail(config_error("private key"));
  if (SSL_CTX_check_private_key(native) != 1) return fail(config_error("private key does not match certificate"));

  if (side == Side::Server) {
    // Client authentication is mandatory; the request names no certificate authorities.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
    SSL_CTX_set_client_CA_list(native, sk_X509_NAME_new_null());
    // Needed for session resumption once peer certificates are requested.
    SSL_CTX_set_session_id_context(native, kSessionIdContext, sizeof kSessionIdContext - 1);
  } else {
    // The flag that demands a peer certificate has a meaning on servers only.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, accept_any_certificate);
  }
  return ctx;
}

}  // namespace

Result<TlsContextPtr> tls_server_config(const DeviceIdentity& identity) { return build(identity, Side::Server); }

Result<TlsContextPtr> tls_client_config(const DeviceIdentity& identity) { return build(identity, Side::Client); }

std::optional<std::string> peer_certificate_fingerprint(const ssl_st* ssl) {
  if (!ssl) return std::nullopt;
  // Borrowed from the connection without a new reference, so it must not be freed here.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return std::nullopt;
  // Without a buffer i2d_X509 only returns the length. The second call writes the bytes and
  // advances out, which is why der.data() is copied into it.
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return certificate_fingerprint(der);
}

}  // namespace vantorile::core
