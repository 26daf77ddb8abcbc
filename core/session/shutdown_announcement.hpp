#pragma once
// The goodbye at exit: a system envelope with action peer_shutdown to every live session, all in
// parallel, the whole wait bounded (2 s).

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace vantorile::core {

class SessionManager;

// The ids of every session in the sessions map now.
asio::awaitable<std::vector<std::string>> collect_shutdown_targets(std::shared_ptr<SessionManager> mgr);

// Sends peer_shutdown (task_id = our_device_id) on every session and waits at most
// the manager's options.timings.shutdown_bound for all of them; never fails.
asio::awaitable<void> announce_shutdown(std::shared_ptr<SessionManager> mgr, std::string our_device_id);

// One send; logs its outcome.
asio::awaitable<void> announce_peer_shutdown_one(std::shared_ptr<SessionManager> mgr, std::string session_id,
                                                 std::string our_device_id);

}  // namespace vantorile::core
