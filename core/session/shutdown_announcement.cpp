/*
 * Tells the sessions present at exit that this side is leaving. announce_shutdown takes a snapshot
 * of the session ids, starts one task per id and counts their completion signals through a queue
 * until the count is reached or the bound runs out. A failed send is logged and still counts as
 * finished.
 */
#include "core/session/shutdown_announcement.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/mpsc.hpp"
#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_timings.hpp"
#include "core/wire/payloads.hpp"

namespace vantorile::core {

asio::awaitable<std::vector<std::string>> collect_shutdown_targets(std::shared_ptr<SessionManager> mgr) {
  std::vector<std::string> ids;
  // The ids are copied under the read guard, which ends with this coroutine, so it is not held
  // during the sends.
  auto map = co_await mgr->session_map().read();
  ids.reserve(map->size());
  for (const auto& [key, handle] : *map) ids.push_back(key);
  co_return ids;
}

asio::awaitable<void> announce_peer_shutdown_one(std::shared_ptr<SessionManager> mgr, std::string session_id,
                                                 std::string our_device_id) {
  auto r = co_await mgr->send_system_action(session_id, SystemAction::PeerShutdown, our_device_id);
  if (r) {
    api_log()->info("[announce_shutdown] sent peer_shutdown to session={}", session_id);
  } else {
    api_log()->warn("[announce_shutdown] failed for session={}: {}", session_id, r.error());
  }
}

asio::awaitable<void> announce_shutdown(std::shared_ptr<SessionManager> mgr, std::string our_device_id) {
  const auto targets = co_await collect_shutdown_targets(mgr);
  if (targets.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Each send is its own task: the ones left running when the bound passes go on by themselves.
  auto [tx, rx] = make_unbounded_queue<bool>();
  for (const auto& id : targets) {
    // The lambda captures nothing: its arguments are copied into the coroutine frame, since the
    // task can outlive both this loop and announce_shutdown.
    spawn_logged(
        ex,
        [](std::shared_ptr<SessionManager> m, std::string sid, std::string dev,
           QueueSender<bool> done) -> asio::awaitable<void> {
          // Without the catch, a throwing send would skip its signal and hold the join until the
          // bound.
          try {
            co_await announce_peer_shutdown_one(std::move(m), std::move(sid), std::move(dev));
          } catch (...) {
            // an abnormal end counts as ended
          }
          (void)done.try_send(true);
        }(mgr, id, our_device_id, tx),
        "announce_peer_shutdown_one");
  }
  // Counts signals, not successes: with three targets it ends after three, in whatever order they
  // arrive.
  auto join = [](QueueReceiver<bool>& r, std::size_t n) -> asio::awaitable<bool> {
    for (std::size_t i = 0; i < n; ++i) {
      if (!co_await r.receive()) break;
    }
    co_return true;
  };
  const auto bound = mgr->options().timings.shutdown_bound;
  auto joined = co_await with_deadline(join(rx, targets.size()), bound);
  if (joined) {
    api_log()->info("[announce_shutdown] notified {} session(s)", targets.size());
  } else {
    api_log()->warn("[announce_shutdown] timed out after 2s (some sessions may not have received peer_shutdown)");
  }
}

}  // namespace vantorile::core
