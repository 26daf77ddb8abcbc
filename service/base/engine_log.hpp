#pragma once
// The service's log targets under the names the transfer code uses.

#include "service/base/service_log.hpp"

namespace vantorile::service::engine {

using service::api_log;
using service::session_log;
using service::transfer_log;

}  // namespace vantorile::service::engine
