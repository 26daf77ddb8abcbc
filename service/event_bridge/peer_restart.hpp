#pragma once
// What both sides settle when a session with a peer is established: whether the peer is a new
// run of its program (its instance id changed) and, if so, clearing what the old run can no
// longer complete; the final status of the pair's recent file transfers told to the peer; and the
// peer's own such announcement applied to messages that are still open here.

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/uuid.hpp"
#include "core/wire/payloads.hpp"
#include "service/app/app_service.hpp"

namespace vantorile::service {

// How many of the device's newest messages an announcement looks at, and how old they may be.
inline constexpr std::uint32_t kAnnounceMessageLimit = 200;
inline constexpr std::int64_t kAnnounceMaxAgeMs = 86'400'000;

asio::awaitable<void> observe_peer_instance(AppServicePtr service, std::string device_id, std::string session_id,
                                            core::Uuid instance_id);
asio::awaitable<void> on_peer_restart_detected(AppServicePtr service, std::string device_id, std::string session_id);

// The `tasks` array this device announces to the device (empty: nothing to announce), from the
// device's newest messages at `now_ms`.
std::vector<core::TaskStateEntry> task_state_announcement(const AppService& service, const std::string& device_id,
                                                          std::int64_t now_ms);
asio::awaitable<void> build_task_state_announce(AppServicePtr service, std::string device_id, std::string session_id);

// The peer of `session_id` announced finished tasks: open file messages of conversations with
// that peer whose task id is exactly one announced become "interrupted" (PEER_DECLARED_TERMINAL).
asio::awaitable<void> handle_task_state_announce(AppServicePtr service, std::string session_id, nlohmann::json payload);

}  // namespace vantorile::service
