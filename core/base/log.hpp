#pragma once
// Named loggers, one per target ("vantorile_core::session" ...), all writing to one shared set of sinks.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace vantorile::core::log {

// The logger of a target; created on first use and kept for the life of the process.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Sinks are shared by every logger, those made before the call included.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Takes a filter such as "info" or "debug"; unknown text keeps the level. Reads VANTORILE_LOG
// when given an empty filter.
void set_level_from_filter(std::string_view filter = {});
void set_level(spdlog::level::level_enum level);
// Drops the default stderr sink (the shell does once its log file is in place).
void disable_stderr();

}  // namespace vantorile::core::log

namespace vantorile::core {

// The one accessor of each target the libraries log under, fetched once.
const std::shared_ptr<spdlog::logger>& async_log();      // "vantorile_core::async"
const std::shared_ptr<spdlog::logger>& envelope_log();   // "vantorile_core::envelope"
const std::shared_ptr<spdlog::logger>& db_log();         // "vantorile_core::db"
const std::shared_ptr<spdlog::logger>& identity_log();   // "vantorile_core::identity"
const std::shared_ptr<spdlog::logger>& discovery_log();  // "vantorile_core::discovery"
const std::shared_ptr<spdlog::logger>& session_log();    // "vantorile_core::session"
// The service's own target; the session's shutdown notice and write failures log there too.
const std::shared_ptr<spdlog::logger>& api_log();  // "vantorile_service::api"

}  // namespace vantorile::core
