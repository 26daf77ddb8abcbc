/*
 * Runs real TLS handshakes over loopback with contexts built from device identities, and compares
 * the fingerprint read at each end with the identity used at the other. Dates and names in a
 * certificate do not decide the outcome, but holding its private key does, and a client has to
 * present a certificate. Helpers use OpenSSL directly to make an expired certificate and a key
 * pair whose halves do not match. The connections within a test share one io_context, so a helper
 * that runs it must restart it for the next.
 */
#include "core/identity/tls_config.hpp"

#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tests/support/tls_pair.hpp"

namespace vantorile::core {
namespace {

using test::connect_tls_loopback;
using test::make_test_device;

// Stateless unique_ptr deleter that takes the OpenSSL free function as its template argument. The
// pointer type is deduced at the call, so one definition serves X509, EVP_PKEY, BIGNUM and the
// others.
template <auto Fn>
struct Free {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};

// A certificate someone else might present: expired long ago, named neither after a device nor
// "vantorile", no alternative names.
DeviceIdentity expired_foreign_identity() {
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::unique_ptr<X509, Free<X509_free>> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20000101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20010101000000Z");
  // The name belongs to cert, so it gets no deleter, and entries added through it change the
  // certificate in place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("someone.example"), -1,
                             -1, 0);
  // Subject and issuer are the same and the certificate's own key signs it, which makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would invalidate it.
  X509_sign(cert.get(), key.get(), EVP_sha256());

  DeviceIdentity id;
  // With a null output, i2d only returns the encoded length, which sizes the vector for the second
  // call.
  const int cn = i2d_X509(cert.get(), nullptr);
  id.cert_der.resize(static_cast<std::size_t>(cn));
  // i2d moves this pointer past the bytes it writes, so it is a separate variable and is set again
  // before the key is encoded.
  unsigned char* p = id.cert_der.data();
  i2d_X509(cert.get(), &p);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>> p8(EVP_PKEY2PKCS8(key.get()));
  const int kn = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  id.key_der.resize(static_cast<std::size_t>(kn));
  p = id.key_der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  id.device_id = "device_foreign";
  id.fingerprint = certificate_fingerprint(id.cert_der);
  return id;
}

// An EC key pair made of one key's public point and another identity's private scalar.
EVP_PKEY* forged_key(EVP_PKEY* public_half, const DeviceIdentity& private_half) {
  const unsigned char* p = private_half.key_der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(private_half.key_der.size())));
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>> own(EVP_PKCS82PKEY(p8.get()));
  // An uncompressed P-256 point needs 65 bytes: one format byte and two coordinates of 32 bytes.
  unsigned char pub[256];
  std::size_t pub_len = 0;
  // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which this function must
  // then free through priv_owner.
  BIGNUM* priv = nullptr;
  if (!own || !EVP_PKEY_get_octet_string_param(public_half, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len) ||
      !EVP_PKEY_get_bn_param(own.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv)) {
    return nullptr;
  }
  std::unique_ptr<BIGNUM, Free<BN_free>> priv_owner(priv);
  std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps references to pub and priv until OSSL_PARAM_BLD_to_param runs, so both must
  // live until then.
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv);
  std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* forged = nullptr;
  // The import does not check that the private scalar produces the public point, which is what
  // allows such a pair to exist.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &forged, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  // The caller takes ownership; a null result means that a step failed.
  return forged;
}

void expect_bytes_flow(test::TlsStream& from, test::TlsStream& to, asio::io_context& io) {
  std::string sent = "hello";
  // async_read finishes only when its buffer is full, so the size of got sets how much to wait
  // for, here 5 bytes.
  std::string got(sent.size(), '\0');
  std::error_code wec, rec;
  asio::async_write(from, asio::buffer(sent), [&](std::error_code ec, std::size_t) { wec = ec; });
  asio::async_read(to, asio::buffer(got), [&](std::error_code ec, std::size_t) { rec = ec; });
  // The time limit keeps a stalled transfer from hanging the test. In that case both error codes
  // may still be unset, and the comparison of got with sent reports the failure.
  io.run_for(std::chrono::seconds(10));
  io.restart();
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_FALSE(rec) << rec.message();
  EXPECT_EQ(got, sent);
}

TEST(TlsConfig, TwoDevicesConnectEitherWayAndSeeEachOthersFingerprint) {
  asio::io_context io;
  const auto a = make_test_device("a");
  const auto b = make_test_device("b");
  ASSERT_NE(a.identity.device_id, b.identity.device_id);

  // Each device takes both roles, because client and server contexts come from different
  // functions.
  for (const auto& [dialer, listener] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto client = tls_client_config(dialer->identity);
    auto server = tls_server_config(listener->identity);
    ASSERT_TRUE(client && server);
    auto link = connect_tls_loopback(io, **client, **server);
    ASSERT_TRUE(link.ok()) << link.client_error.message() << " / " << link.server_error.message();
    // The expectations are crossed: the client reads the listener's certificate and the server the
    // dialer's. The second one also shows that the server asked for a client certificate.
    EXPECT_EQ(peer_certificate_fingerprint(*link.client), listener->identity.fingerprint);
    EXPECT_EQ(peer_certificate_fingerprint(*link.server), dialer->identity.fingerprint);
    EXPECT_EQ(SSL_version(link.client->native_handle()), TLS1_3_VERSION) << "1.3 when both offer it";
    // The certificate request names no certificate authorities.
    const auto* cas = SSL_get_client_CA_list(link.client->native_handle());
    // A null list and an empty list both mean that no authority names were received.
    EXPECT_TRUE(cas == nullptr || sk_X509_NAME_num(cas) == 0);
    expect_bytes_flow(*link.client, *link.server, io);
    expect_bytes_flow(*link.server, *link.client, io);
  }
}

TEST(TlsConfig, Tls12PeersAreServedToo) {
  asio::io_context io;
  const auto a = make_test_device("a");
  const auto b = make_test_device("b");
  auto client = tls_client_config(a.identity);
  auto server = tls_server_config(b.identity);
  ASSERT_TRUE(client && server);
  // Capping one end is enough, since the handshake settles on a version both support. The server
  // context stays as tls_server_config built it.
  SSL_CTX_set_max_proto_version((*client)->native_handle(), TLS1_2_VERSION);
  auto link = connect_tls_loopback(io, **client, **server);
  ASSERT_TRUE(link.ok()) << link.client_error.message() << " / " << link.server_error.message();
  EXPECT_EQ(SSL_version(link.server->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(peer_certificate_fingerprint(*link.client), b.identity.fingerprint);
  EXPECT_EQ(peer_certificate_fingerprint(*link.server), a.identity.fingerprint);
}

TEST(TlsConfig, ExpiredAndOddlyNamedCertificatesAreAcceptedOnBothSides) {
  asio::io_context io;
  const auto device = make_test_device("d");
  const auto foreign = expired_foreign_identity();
  // The foreign identity listens once and dials once, so each side has to accept a certificate
  // that ran out in 2001.
  for (const auto& [dialer, listener] :
       {std::pair{&device.identity, &foreign}, std::pair{&foreign, &device.identity}}) {
    auto client = tls_client_config(*dialer);
    auto server = tls_server_config(*listener);
    // Shows the error of the context that failed: the server's if the client was built, otherwise
    // the client's.
    ASSERT_TRUE(client && server) << (client ? server.error() : client.error()).display();
    auto link = connect_tls_loopback(io, **client, **server);
    ASSERT_TRUE(link.ok()) << link.client_error.message() << " / " << link.server_error.message();
    EXPECT_EQ(peer_certificate_fingerprint(*link.server), dialer->fingerprint);
    EXPECT_EQ(peer_certificate_fingerprint(*link.client), listener->fingerprint);
  }
}

TEST(TlsConfig, ClientWithoutCertificateIsRefused) {
  asio::io_context io;
  const auto b = make_test_device("b");
  auto server = tls_server_config(b.identity);
  ASSERT_TRUE(server);
  asio::ssl::context bare(asio::ssl::context::tls_client);
  // The bare client must not reject the server's certificate itself, or the handshake would fail
  // for the wrong reason.
  bare.set_verify_mode(asio::ssl::verify_none);
  auto link = connect_tls_loopback(io, bare, **server);
  // The server's error is the one to check, because a TLS 1.3 client can finish its side before
  // the server notices the missing certificate.
  EXPECT_TRUE(link.server_error) << "the server must end the handshake";
  EXPECT_FALSE(peer_certificate_fingerprint(*link.server));
}

// A peer that presents another device's certificate but signs with a key of its own.
TEST(TlsConfig, CertificateWithoutItsKeyFailsTheHandshakeSignature) {
  asio::io_context io;
  const auto victim = make_test_device("victim");
  const auto thief = make_test_device("thief");
  const auto listener = make_test_device("listener");

  const unsigned char* p = victim.identity.cert_der.data();
  std::unique_ptr<X509, Free<X509_free>> stolen(
      d2i_X509(nullptr, &p, static_cast<long>(victim.identity.cert_der.size())));
  ASSERT_TRUE(stolen);
  // The library refuses a key whose public half differs from the certificate's, so the
  // impostor's key carries the victim's public point beside a private scalar of its own.
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>> wrong_key(forged_key(X509_get0_pubkey(stolen.get()), thief.identity));
  ASSERT_TRUE(wrong_key);

  const unsigned char* kp = victim.identity.key_der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(victim.identity.key_der.size())));
  // The genuine key is the control case: the same steps must succeed with it, so a failure with
  // the other key comes from the key alone.
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>> real_key(EVP_PKCS82PKEY(p8.get()));

  auto server = tls_server_config(listener.identity);
  auto client = tls_client_config(listener.identity);
  ASSERT_TRUE(server && client);
  // The proof of the key differs between versions. In 1.3 both ends sign the handshake in
  // CertificateVerify, while a 1.2 server signs its key exchange parameters instead.
  for (const int max_version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (EVP_PKEY* key : {real_key.get(), wrong_key.get()}) {
      const bool genuine = key == real_key.get();
      SCOPED_TRACE(fmt::format("version {:x}, {} key", max_version, genuine ? "real" : "forged"));
      asio::ssl::context as_client(asio::ssl::context::tls_client);
      as_client.set_verify_mode(asio::ssl::verify_none);
      SSL_CTX_set_max_proto_version(as_client.native_handle(), max_version);
      // This compares only the public halves, so it returns 1 for the forged key as well, and the
      // mismatch first shows in the handshake signature.
      ASSERT_EQ(SSL_CTX_use_cert_and_key(as_client.native_handle(), stolen.get(), key, nullptr, 1), 1);
      EXPECT_EQ(connect_tls_loopback(io, as_client, **server).ok(), genuine);

      asio::ssl::context as_server(asio::ssl::context::tls_server);
      SSL_CTX_set_max_proto_version(as_server.native_handle(), max_version);
      ASSERT_EQ(SSL_CTX_use_cert_and_key(as_server.native_handle(), stolen.get(), key, nullptr, 1), 1);
      auto link = connect_tls_loopback(io, **client, as_server);
      // The client verifies the server's signature here, so its own error tells whether the key
      // was accepted.
      EXPECT_EQ(!link.client_error, genuine);
    }
  }
}

TEST(TlsConfig, RefusesAKeyThatIsNotTheCertificates) {
  const auto a = make_test_device("a");
  const auto b = make_test_device("b");
  // mixed has a well-formed key from another device and garbage has three bytes that do not decode
  // as a key, so matching and parsing are both covered.
  DeviceIdentity mixed = a.identity;
  mixed.key_der = b.identity.key_der;
  DeviceIdentity garbage = a.identity;
  garbage.key_der = {1, 2, 3};
  for (const auto* id : {&mixed, &garbage}) {
    // Both builders share one signature, so one loop covers them. The failure has to appear while
    // the context is built, before a connection is attempted.
    for (auto build : {&tls_server_config, &tls_client_config}) {
      auto r = build(*id);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(CoreErrorKind::TlsHandshakeFailed));
      EXPECT_FALSE(r.error().text().empty());
    }
  }
}

// A null handle gives an empty result, so this case needs no check by the caller.
TEST(TlsConfig, NoConnectionNoFingerprint) { EXPECT_FALSE(peer_certificate_fingerprint(nullptr)); }

// SHA-256 of the DER bytes as 64 lower-case hex digits, computed here without the code under test.
std::string sha256_hex(const std::vector<std::uint8_t>& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string out;
  // Two digits with a leading zero keep the length fixed: byte 10 becomes "0a", and 32 bytes give
  // 64 digits.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

TEST(TlsPair, HelperConnectsTwoFreshDevices) {
  asio::io_context io;
  auto pair = test::make_tls_pair(io);
  ASSERT_TRUE(pair->link.ok());
  EXPECT_EQ(peer_certificate_fingerprint(*pair->link.client), pair->b.identity.fingerprint);
  EXPECT_EQ(peer_certificate_fingerprint(*pair->link.server), pair->a.identity.fingerprint);
  // Each side sees the digest of the certificate the other presented.
  const auto b_digest = sha256_hex(pair->b.identity.cert_der);
  EXPECT_EQ(b_digest.size(), 64u);
  // The digest was computed separately from the DER, so this checks the fingerprint's content and
  // format without relying on the value stored in the identity.
  EXPECT_EQ(peer_certificate_fingerprint(*pair->link.client), b_digest);
  EXPECT_EQ(peer_certificate_fingerprint(*pair->link.server), sha256_hex(pair->a.identity.cert_der));
}

}  // namespace
}  // namespace vantorile::core
