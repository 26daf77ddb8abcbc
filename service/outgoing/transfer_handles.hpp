#pragma once
// The service handles that the tasks of one outgoing transfer carry instead of the whole service
// object: the transfer-context table, the store with the blocking pool its calls run on, and a
// sender on the service's event channel, and the service's timings.

#include <memory>

#include "core/async/blocking_pool.hpp"
#include "core/db/database.hpp"
#include "service/base/timings.hpp"
#include "service/messages/message_status.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

namespace vantorile::service {

class AppService;

struct TransferHandles {
  std::shared_ptr<TransferCtxTable> ctxs;
  std::shared_ptr<core::Database> store;
  std::shared_ptr<core::BlockingPool> blocking;  // every store call of a task runs here
  mutable ServiceEventSender events;             // thread-safe; sending does not change the handles
  Timings timings;                               // the service's
};

TransferHandles transfer_handles(const AppService& service);

}  // namespace vantorile::service
