/*
 * Dials connections to a session's peer and installs each as a receiver slot. The first form only
 * supplies the real dialler; the second settles which session id to announce, how many slots fit
 * and who the peer is, then dials and installs one slot at a time.
 */
#include "service/incoming/reverse_pool_slots.hpp"

#include <algorithm>
#include <optional>

#include <spdlog/spdlog.h>

#include "core/session/session_manager.hpp"
#include "service/app/settings.hpp"
#include "service/base/engine_log.hpp"
#include "service/engine/parallel_transfer.hpp"
#include "service/incoming/file_receive.hpp"

namespace vantorile::service {

asio::awaitable<void> open_reverse_pool_slots(AppServicePtr service, std::string session_id, std::uint32_t count,
                                              std::string requester_session_id) {
  co_await open_reverse_pool_slots(service, session_id, count, engine::pool_slot_dialer(service->session_manager()),
                                   std::move(requester_session_id));
}

asio::awaitable<void> open_reverse_pool_slots(AppServicePtr service, std::string session_id, std::uint32_t count,
                                              engine::SlotDialer dial, std::string requester_session_id) {
  if (count == 0) co_return;
  // The peer's id of the session never names another session of this side.
  if (requester_session_id.empty() ||
      (requester_session_id != session_id && co_await service->session_manager()->get_session(requester_session_id))) {
    requester_session_id = session_id;
  }
  // A peer's request opens no more slots than the pool may hold.
  const auto existing = find_recv_pool(*service, session_id);
  // A live pool's own cap wins; without a pool the cap is worked out from the stored tuning, which
  // is loaded through run_blocking.
  std::uint32_t cap = 0;
  if (existing) {
    cap = existing->cap();
  } else {
    cap = pool_capacity(co_await service->run_blocking([&service] { return service->load_transfer_tuning(); }));
  }
  // The 256 keeps the index within a uint8, 0 to 255. A count of 300 with a cap of 8 dials 8
  // slots.
  const std::uint32_t n = std::min<std::uint32_t>({count, cap, 256});
  std::optional<core::DeviceInfo> peer;
  if (auto handle = co_await service->session_manager()->get_session(session_id)) {
    auto g = co_await handle->lock();
    // Copied so that the session lock is released before the dialling begins.
    peer = g->peer;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    if (!peer) {
      engine::api_log()->warn("Reverse pool slot {} dial failed for session {}: {}", i, session_id,
                              core::CoreError::session_not_ready().display());
      co_return;
    }
    auto conn = co_await dial(requester_session_id, *peer, index, std::nullopt);
    if (!conn) {
      engine::api_log()->warn("Reverse pool slot {} dial failed for session {}: {}", i, session_id,
                              conn.error().display());
      co_return;
    }
    engine::api_log()->info("Reverse pool slot {} dialed for remote session {}", i, session_id);
    // Installed before the next dial, so slots that are already up stay when a later dial fails
    // and ends the loop.
    co_await install_recv_pool_slot(service, session_id, index, std::move(*conn), peer->id);
  }
}

}  // namespace vantorile::service
