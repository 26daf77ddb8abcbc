#pragma once
// Which addresses a link preview may connect to. A peer chooses the link and the page fetches it
// without a click, so only public unicast addresses are allowed: never this machine, the LAN,
// link-local (cloud metadata) or special ranges, in any IPv6 form that carries an IPv4 address.

#include <sys/socket.h>

#include <asio/ip/address.hpp>

namespace vantorile::desktop {

// With loopback_test_access, exactly 127.0.0.1 is admitted as well.
bool destination_allowed(const asio::ip::address& address, bool loopback_test_access);
// The same for a socket address curl is about to connect to; other families are refused.
bool destination_allowed(const sockaddr* address, socklen_t length, bool loopback_test_access);

// Off by default; set only by tests and the program's test mode. Logged when switched on.
void set_link_preview_loopback_access(bool on);
bool link_preview_loopback_access();

}  // namespace vantorile::desktop
