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
