/*
 * Talks to a server as an outside peer, in frames of a four-byte length and a body, over TLS or
 * bare TCP. The order is connect_tcp, then handshake if TLS is wanted, then sends and reads; the
 * I/O methods choose between OpenSSL and the plain socket by whether ssl_ is set. The key and
 * certificate last as long as the object, while close drops only the connection, so a client can
 * reconnect with the same fingerprint. Reads work against a deadline fixed at the start rather
 * than a fresh time-out per step.
 */
#include "tests/support/raw_tls_client.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vantorile::test {

namespace {

// The high half of each byte comes first: 0xa7 becomes "a7".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

int ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at zero because poll takes a negative time-out as no limit at all.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RawTlsClient::RawTlsClient() {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  cert_ = X509_new();
  if (key_ == nullptr || cert_ == nullptr) throw std::runtime_error("raw client: key");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 4242);
  // Validity begins an hour in the past, so a slightly slower clock does not see the certificate
  // as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 3600L * 24 * 365);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("raw-client"), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  // Signing comes after every field is set, since the signature covers them. Issuer equals subject
  // and the key is its own, which makes the certificate self-signed.
  if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("raw client: sign");

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // The digest is taken over the DER encoding; its 32 bytes become 64 hex digits.
  X509_digest(cert_, EVP_sha256(), md, &md_len);
  fingerprint_ = hex(md, md_len);
}

RawTlsClient::RawTlsClient(const RawTlsClient& other, SameCertificate)
    : key_(other.key_), cert_(other.cert_), fingerprint_(other.fingerprint_) {
  // Both clients free the key and certificate in their destructors, so each needs a reference of
  // its own. The source address and the choice to present the certificate are not carried over.
  EVP_PKEY_up_ref(key_);
  X509_up_ref(cert_);
}

std::unique_ptr<RawTlsClient> RawTlsClient::with_same_certificate() const {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<RawTlsClient>(new RawTlsClient(*this, SameCertificate{}));
}

RawTlsClient::~RawTlsClient() {
  close();
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

// May be called repeatedly, as each handle is cleared once released. SSL_free sends no
// close_notify, so the server sees the TCP connection end without a TLS goodbye. It leaves the
// descriptor open too, because SSL_set_fd does not hand over ownership.
void RawTlsClient::close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool RawTlsClient::connect_tcp(std::uint16_t port) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  // The port in `from` stays zero, so the system picks a free one and only the address is fixed.
  if (!source_.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close();
      return false;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  return true;
}

bool RawTlsClient::wait_readable(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

bool RawTlsClient::handshake(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return false;
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);  // the server's certificate is self-signed too
  if (present_cert_) {
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, "vantorile");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The socket stays non-blocking from here on; every wait is a poll with a deadline.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
  for (;;) {
    // On a non-blocking socket the handshake takes several calls; each one continues where the
    // last stopped, once the socket is ready in the direction OpenSSL asked for.
    int r = SSL_connect(ssl_);
    if (r == 1) break;
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // The error queue belongs to the thread and SSL_get_error consults it, so leftovers could
      // distort the result of a later call.
      ERR_clear_error();
      return false;
    }
    pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, ms_left(deadline)) <= 0) return false;
  }
  return true;
}

bool RawTlsClient::send_raw(std::string_view bytes) {
  if (fd_ < 0) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    // The plain path passes MSG_NOSIGNAL, so a peer that has gone away gives an error here instead
    // of SIGPIPE.
    int n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off))
                            : static_cast<int>(::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL));
    if (n <= 0) {
      if (ssl_ != nullptr) {
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
          // off has not moved, so the retry repeats the same buffer and length, as OpenSSL
          // requires. The ten seconds apply to each wait, not to the whole send.
          if (::poll(&p, 1, 10000) > 0) continue;
        }
      }
      ERR_clear_error();
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawTlsClient::send_header(std::uint32_t len) {
  // The highest byte goes first: a length of 258 is sent as 0, 0, 1, 2. No body has to follow, so
  // a test can leave the server waiting for one.
  char h[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
               static_cast<char>(len)};
  return send_raw(std::string_view(h, 4));
}

bool RawTlsClient::send_frame(std::string_view body) {
  // Header and body are joined so that they go out through one send_raw call; a 5-byte body makes
  // 9 bytes.
  std::string all;
  all.reserve(body.size() + 4);
  const auto len = static_cast<std::uint32_t>(body.size());
  all.push_back(static_cast<char>(len >> 24));
  all.push_back(static_cast<char>(len >> 16));
  all.push_back(static_cast<char>(len >> 8));
  all.push_back(static_cast<char>(len));
  all.append(body);
  return send_raw(all);
}

bool RawTlsClient::read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling while
    // some are pending could wait out the deadline for data already here.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      if (!wait_readable(std::chrono::milliseconds(ms_left(deadline)))) return false;
    }
    int r = ssl_ != nullptr ? SSL_read(ssl_, out + got, static_cast<int>(n - got))
                            : static_cast<int>(::recv(fd_, out + got, n - got, 0));
    if (r <= 0) {
      // The socket may have delivered only part of a record, or one without application data; the
      // loop then waits again with the time that is left.
      if (ssl_ != nullptr && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) continue;
      ERR_clear_error();
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<std::string> RawTlsClient::read_frame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned char h[4];
  if (!read_exact(reinterpret_cast<char*>(h), 4, deadline)) return std::nullopt;
  // The bytes are unsigned, so values from 128 up are not sign-extended: 0, 0, 1, 2 gives 256 + 2
  // = 258.
  const std::uint32_t len =
      (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  std::string body(len, '\0');
  // An empty frame returns an empty string, distinct from nullopt. The body gets only the time the
  // header left over.
  if (len > 0 && !read_exact(body.data(), len, deadline)) return std::nullopt;
  return body;
}

bool RawTlsClient::wait_closed(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      if (!wait_readable(std::chrono::milliseconds(ms_left(deadline)))) return false;
    }
    char c;
    int r = ssl_ != nullptr ? SSL_read(ssl_, &c, 1) : static_cast<int>(::recv(fd_, &c, 1, 0));
    // The byte that disproves the close is consumed, so a frame read after this would start one
    // byte late.
    if (r > 0) return false;
    // The clock is checked here as well because a poll with zero time left still succeeds when
    // data is waiting, so a run of such records could outlast the limit.
    if (ssl_ != nullptr && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) {
      // A TLS 1.3 session ticket or another record without application data.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    ERR_clear_error();
    return true;
  }
}

// The arguments are inserted unescaped: a quote, backslash or control character in them makes the
// text invalid JSON.
std::string raw_device_record_json(std::string_view id, std::string_view name, std::string_view fingerprint) {
  std::string s = "{\"id\":\"";
  s.append(id);
  s.append("\",\"name\":\"");
  s.append(name);
  s.append("\",\"platform\":\"linux\",\"ip\":\"\",\"port\":0,\"fingerprint\":\"");
  s.append(fingerprint);
  s.append("\"}");
  return s;
}

}  // namespace vantorile::test
