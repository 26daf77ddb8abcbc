// The product's slot dialler, in a file of its own so that code (and tests) with their own
// dialler do not pull the session layer's dialling in.
#include "core/session/pool_slot.hpp"
#include "service/engine/parallel_transfer.hpp"

namespace vantorile::service::engine {

SlotDialer pool_slot_dialer(std::shared_ptr<core::SessionManager> manager) {
  return [manager](std::string session_id, core::DeviceInfo peer, std::uint8_t slot_index,
                   std::optional<std::uint8_t> reconnect_for) -> asio::awaitable<core::Result<core::SlotConnection>> {
    co_return co_await core::redial_pool_slot(manager, std::move(session_id), std::move(peer), slot_index,
                                              reconnect_for);
  };
}

}  // namespace vantorile::service::engine
