/*
 * Records, finds and forgets accepted files across two places: the table in AppService and the
 * folder records in the store. Reads try the table first and fall back to the store; forgetting
 * goes through both. The table's lock is released before the store is asked, and store calls run
 * on the blocking pool. Recording changes the table alone.
 */
#include "service/app/accepted_offers.hpp"

#include <spdlog/logger.h>

#include "core/db/database.hpp"
#include "service/base/service_log.hpp"

// Closures awaited through run_blocking capture by reference only (g++ 12 may destroy a closure
// temporary of a co_await expression twice).

namespace vantorile::service {

namespace fs = std::filesystem;

asio::awaitable<void> record_accepted_offer(AppService& service, std::string session_id, std::string peer_device_id,
                                            std::string task_id, std::optional<fs::path> target_dir) {
  AcceptedOffer entry;
  entry.session_id = std::move(session_id);
  entry.peer_device_id = std::move(peer_device_id);
  entry.target_dir = std::move(target_dir);
  auto offers = service.accepted_offers();
  auto g = co_await offers->lock();
  // A second acceptance of the same task replaces the whole entry, so an absent new folder also
  // clears the earlier one.
  g->insert_or_assign(std::move(task_id), std::move(entry));
}

asio::awaitable<std::optional<fs::path>> kept_target_dir(AppService& service, const std::string& task_id,
                                                         const std::string& peer_device_id) {
  {
    auto offers = service.accepted_offers();
    auto g = co_await offers->lock();
    auto it = g->find(task_id);
    // An entry of another peer, or one without a folder, does not end the search: the store is
    // still asked below, under the same peer check.
    if (it != g->end() && it->second.peer_device_id == peer_device_id && it->second.target_dir) {
      co_return it->second.target_dir;
    }
  }
  const AcceptedFolderMatch same_peer = [&peer_device_id](const core::AcceptedFolder& f) {
    return f.peer_device_id == peer_device_id;
  };
  co_return co_await stored_target_dir(service, task_id, same_peer);
}

asio::awaitable<std::optional<fs::path>> stored_target_dir(AppService& service, const std::string& task_id,
                                                           const AcceptedFolderMatch& matches) {
  auto found = co_await service.run_blocking(
      [&service, &task_id] { return core::find_accepted_folder(*service.store(), task_id); });
  if (!found) {
    api_log()->warn("Reading the kept folder of task {} failed: {}", task_id, found.error().display());
    co_return std::nullopt;
  }
  if (!*found || !matches(**found)) co_return std::nullopt;
  co_return (*found)->target_dir;
}

asio::awaitable<void> forget_stored_target_dir(AppService& service, const std::string& task_id,
                                               const AcceptedFolderMatch& matches) {
  // Lookup, check and removal are one job on a pool thread, so `matches` is called there, not in
  // the coroutine as in stored_target_dir. A record that can't be read or doesn't match is left in
  // place.
  co_await service.run_blocking([&service, &task_id, &matches] {
    auto found = core::find_accepted_folder(*service.store(), task_id);
    if (!found || !*found || !matches(**found)) return;
    if (auto r = core::forget_accepted_folder(*service.store(), task_id); !r) {
      api_log()->warn("Dropping the kept folder of task {} failed: {}", task_id, r.error().display());
    }
  });
}

asio::awaitable<void> forget_accepted_offer(AppService& service, std::string task_id, std::string peer_device_id) {
  {
    auto offers = service.accepted_offers();
    auto g = co_await offers->lock();
    auto it = g->find(task_id);
    // An empty peer id drops the entry whoever the peer is. The store step below runs either way,
    // since a folder kept by an earlier run may have no entry here.
    if (it != g->end() && (peer_device_id.empty() || it->second.peer_device_id == peer_device_id)) g->erase(it);
  }
  const AcceptedFolderMatch that_peer = [&peer_device_id](const core::AcceptedFolder& f) {
    return peer_device_id.empty() || f.peer_device_id == peer_device_id;
  };
  co_await forget_stored_target_dir(service, task_id, that_peer);
}

}  // namespace vantorile::service
