#pragma once
// The one accessor of each target the service logs under, fetched once (core's own targets
// come from core/base/log.hpp).

#include <memory>

#include <spdlog/logger.h>

#include "core/base/log.hpp"

namespace vantorile::service {

using core::api_log;      // "vantorile_service::api"
using core::session_log;  // "vantorile_core::session"

const std::shared_ptr<spdlog::logger>& bridge_log();        // "vantorile_service::event_bridge"
const std::shared_ptr<spdlog::logger>& transfer_ctx_log();  // "vantorile_service::transfer_ctx"
const std::shared_ptr<spdlog::logger>& transfer_log();      // "vantorile_core::parallel_transfer"
// The device commands and the start failure log under the desktop's targets, which operators
// filter on.
const std::shared_ptr<spdlog::logger>& commands_log();  // "vantorile_desktop_lib::commands"
const std::shared_ptr<spdlog::logger>& desktop_log();   // "vantorile_desktop_lib"

}  // namespace vantorile::service
