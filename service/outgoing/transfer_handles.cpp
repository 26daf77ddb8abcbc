/*
 * Builds a transfer's handles from the service; the initialiser is positional, so its order must
 * follow the struct's fields.
 */
#include "service/outgoing/transfer_handles.hpp"

#include "service/app/app_service.hpp"

namespace vantorile::service {

TransferHandles transfer_handles(const AppService& service) {
  return TransferHandles{service.transfer_ctxs(), service.store(), service.blocking_pool(), service.event_tx(),
                         service.config().timings};
}

}  // namespace vantorile::service
