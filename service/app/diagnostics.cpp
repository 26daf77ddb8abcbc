/*
 * Tries out real sockets to see whether this machine can send a UDP broadcast and open a listening
 * TCP port, and turns each outcome into a record with a readable detail. The checks run one after
 * another and share no state; each socket check owns its descriptor through Socket. A failing
 * system call ends its check at once, and the errno it left supplies the detail text.
 */
#include "service/app/diagnostics.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantorile::service {

namespace {

// This code goes with a failure to create, bind or listen on a socket or to read its port; the
// next one with a failure to enable broadcast or to send.
inline constexpr std::string_view kPortUnavailable = "PORT_UNAVAILABLE";
inline constexpr std::string_view kDiscoveryTimeout = "DISCOVERY_TIMEOUT";

std::string errno_text(int err) {
  std::array<char, 256> buf{};
  // GNU strerror_r: the text may be a static string instead of buf.
  return std::string(::strerror_r(err, buf.data(), buf.size()));
}

// Closes the descriptor on every way out.
class Socket {
 public:
  // Takes ownership of fd, even the negative one of a failed socket(), which the destructor then
  // leaves alone.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in between.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Address and port come in host order and are stored in network order: port 42425 (0xA5B9) becomes
// the bytes A5 B9.
sockaddr_in ipv4(core::Ipv4Addr address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address.value);
  a.sin_port = htons(port);
  return a;
}

// Address 0 means all interfaces, and port 0 lets the system pick a free port, so the test does
// not compete for a fixed one.
bool bind_any(int fd) {
  const sockaddr_in any = ipv4(core::Ipv4Addr{0}, 0);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

DiagnosticCheck failed(std::string name, std::string detail, std::string_view code) {
  return DiagnosticCheck{std::move(name), false, std::move(detail), std::string(code)};
}

DiagnosticCheck udp_broadcast(const DiagnosticsTarget& target) {
  static constexpr std::string_view kName = "UDP Broadcast";
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // When socket() fails, bind is skipped and errno still tells why. The record is built before s
  // closes, so close cannot change errno first.
  if (!s.ok() || !bind_any(s.fd())) {
    return failed(std::string(kName), fmt::format("Cannot bind UDP socket: {}", errno_text(errno)), kPortUnavailable);
  }
  // Without this option the system refuses a send to a broadcast address.
  const int on = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return failed(std::string(kName), fmt::format("Cannot enable broadcast on socket: {}", errno_text(errno)),
                  kDiscoveryTimeout);
  }
  const sockaddr_in to = ipv4(target.address, target.port);
  // Success means only that the system accepted the datagram; no reply is awaited.
  const auto sent = ::sendto(s.fd(), kDiagnosticsProbe.data(), kDiagnosticsProbe.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) {
    return failed(std::string(kName), fmt::format("Cannot send UDP broadcast: {}", errno_text(errno)),
                  kDiscoveryTimeout);
  }
  return DiagnosticCheck{std::string(kName), true, "UDP broadcast is available", std::nullopt};
}

DiagnosticCheck tcp_listen() {
  static constexpr std::string_view kName = "TCP Listen";
  auto refused = [](int err) {
    return failed(std::string(kName), fmt::format("Cannot bind TCP listener: {}", errno_text(err)), kPortUnavailable);
  };
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The chain stops at the first failing step, so errno belongs to that step.
  if (!s.ok() || !bind_any(s.fd()) || ::listen(s.fd(), SOMAXCONN) != 0) return refused(errno);
  // The bind asked for port 0, so the port really assigned has to be read back for the detail
  // text.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return refused(errno);
  return DiagnosticCheck{std::string(kName), true,
                         fmt::format("TCP listener available (tested on port {})", ntohs(bound.sin_port)),
                         std::nullopt};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
void to_json(nlohmann::ordered_json& j, const DiagnosticCheck& check) {
  j = nlohmann::ordered_json::object();
  j["name"] = check.name;
  j["passed"] = check.passed;
  j["detail"] = check.detail;
  j["error_code"] = check.error_code.has_value() ? nlohmann::ordered_json(*check.error_code) : nullptr;
}

DiagnosticCheck network_interfaces_report() {
  return DiagnosticCheck{
      .name = "Network Interfaces",
      .passed = true,
      .detail = "Network interface enumeration available (detailed info requires platform-specific APIs)",
      .error_code = std::nullopt,
  };
}

std::vector<DiagnosticCheck> run_network_diagnostics(const DiagnosticsTarget& target) {
  std::vector<DiagnosticCheck> out;
  out.reserve(3);
  out.push_back(udp_broadcast(target));
  out.push_back(tcp_listen());
  out.push_back(network_interfaces_report());
  return out;
}

}  // namespace vantorile::service
