#pragma once
// A network that fails under a session shows as a burst of slot redials across many slots; two
// such bursts within a minute pause every running transfer of the session for network trouble,
// tell the peer, and start the probe that resumes them once the peer can be reached again.

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "service/app/app_service.hpp"

namespace vantorile::service {

inline constexpr std::chrono::seconds kReconnectStartWindow{5};
inline constexpr std::size_t kBurstDistinctSlots = 4;
inline constexpr std::chrono::seconds kBurstSpacing{5};
inline constexpr std::chrono::seconds kBurstWindow{60};
inline constexpr std::size_t kMassRedialBursts = 2;

// Called for every slot reconnect start of the session: true when it completes a burst that makes
// two within the burst window (a mass redial). `now` is the event's instant on the monotonic clock.
bool mass_redial_check(AppService& service, const std::string& session_id, std::uint8_t slot_index,
                       std::chrono::steady_clock::time_point now);
bool mass_redial_check(AppService& service, const std::string& session_id, std::uint8_t slot_index);

// Forgets the session's redial record: a new pause needs two fresh bursts.
void remove_keyed_entry(AppService& service, const std::string& session_id);

// Pauses every Active transfer of the session (reason network_unstable), sends the peer one PAUSE
// naming them (bounded), and starts the session's probe while the session is still there.
asio::awaitable<void> mark_paused_network_unstable(AppServicePtr service, std::string session_id);

}  // namespace vantorile::service
