#pragma once
// The time limits and intervals of the session layer, carried by each session manager in its
// options. The defaults are the production values; tests and the test tools shorten them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantorile::core {

struct SessionTimings {
  using ms = std::chrono::milliseconds;
  ms tls_accept_limit{10000};    // TLS handshake of an accepted connection
  ms first_frame_limit{10000};   // the first frame after TLS on an accepted connection
  ms handshake_limit{10000};     // device handshake after TLS on either side (write, answer)
  ms accept_error_backoff{100};  // pause after a failed accept, doubled up to the maximum
  ms accept_error_backoff_max{2000};
  ms heartbeat_interval{30000};   // PING every interval
  ms heartbeat_timeout{60000};    // dead after more silence than this
  ms parked_stream_limit{60000};  // a parked pool-slot connection nobody took is closed
  ms shutdown_bound{2000};        // the wait for all peer_shutdown sends together
};

// Monotonic milliseconds (steady clock), for measuring silence; never goes back.
std::int64_t steady_now_ms();

}  // namespace vantorile::core
