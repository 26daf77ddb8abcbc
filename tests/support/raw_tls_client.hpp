#pragma once
// A TLS client built directly on OpenSSL and blocking POSIX sockets, with its own self-signed
// certificate and hand-built frames: a peer that shares no code with the program under test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct evp_pkey_st;
struct x509_st;

namespace vantorile::test {

class RawTlsClient {
 public:
  // Makes a fresh EC P-256 key and a self-signed certificate.
  RawTlsClient();
  ~RawTlsClient();
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  // A second client with the same key and certificate (another connection of the same device).
  std::unique_ptr<RawTlsClient> with_same_certificate() const;

  // Lower-case hex SHA-256 of this client's certificate (DER).
  const std::string& fingerprint() const { return fingerprint_; }
  // Whether to present the certificate at all (default yes).
  void set_present_certificate(bool on) { present_cert_ = on; }
  // The loopback address connections come from (127.0.0.1 unless set).
  void set_source(std::string ip) { source_ = std::move(ip); }

  // TCP connect to 127.0.0.1:port; true on success.
  bool connect_tcp(std::uint16_t port);
  // The TLS client handshake over the connected socket; true on success.
  bool handshake(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Writes bytes as they are (inside TLS once the handshake ran, else on the raw socket).
  bool send_raw(std::string_view bytes);
  // Writes a frame: 4-byte big-endian length, then the body.
  bool send_frame(std::string_view body);
  // Writes only a frame header announcing `len` bytes.
  bool send_header(std::uint32_t len);

  // Reads one frame; none on close, error or time-out.
  std::optional<std::string> read_frame(std::chrono::milliseconds limit);
  // True when the server closes the connection (EOF, reset, TLS close) within the limit; a byte
  // arriving instead counts as not closed.
  bool wait_closed(std::chrono::milliseconds limit);

  void close();

 private:
  struct SameCertificate {};
  RawTlsClient(const RawTlsClient& other, SameCertificate);
  bool wait_readable(std::chrono::milliseconds limit);
  bool read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  evp_pkey_st* key_ = nullptr;
  x509_st* cert_ = nullptr;
  std::string fingerprint_;
  bool present_cert_ = true;
  std::string source_;
};

// The JSON text of a device record as a peer writes it (hand-built; no project code).
std::string raw_device_record_json(std::string_view id, std::string_view name, std::string_view fingerprint);

}  // namespace vantorile::test
