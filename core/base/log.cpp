/*
 * Keeps one process-wide registry of named loggers that all write into a single distributing sink.
 * A message passes its logger's level, then the level of each attached sink, so output can be
 * added or removed without touching the loggers. The registry's mutex guards the logger map and
 * the current level; the distributing sink has its own lock.
 */
#include "core/base/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace vantorile::core::log {

namespace {
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr stderr_sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;

  Registry() {
    stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    // Lower levels can still reach other sinks, but stderr shows only warnings and worse.
    stderr_sink->set_level(spdlog::level::warn);
    dist->add_sink(stderr_sink);
    // The pattern is passed on to the sinks attached at this moment, so the stderr sink has to be
    // added first.
    dist->set_pattern("[%Y-%m-%dT%H:%M:%S.%f%z] [%l] [%n] %v");
    if (const char* env = std::getenv("VANTORILE_LOG")) {
      // from_str also returns off for unknown text, so off is accepted only when literally spelled
      // out.
      auto l = spdlog::level::from_str(env);
      if (l != spdlog::level::off || std::string_view(env) == "off") level = l;
    }
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may log during static teardown
  return *r;
}
}  // namespace

// Lookup and creation share one lock, so two threads asking for a new target get the same logger.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.dist);
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(const spdlog::sink_ptr& sink) { registry().dist->add_sink(sink); }
void remove_sink(const spdlog::sink_ptr& sink) { registry().dist->remove_sink(sink); }

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  // Existing loggers hold their own level and must be updated too; r.level only affects those
  // created later.
  for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

void set_level_from_filter(std::string_view filter) {
  std::string text(filter);
  if (text.empty()) {
    const char* env = std::getenv("VANTORILE_LOG");
    // With neither a filter nor the variable, the current level stays.
    if (env == nullptr) return;
    text = env;
  }
  auto l = spdlog::level::from_str(text);
  if (l == spdlog::level::off && text != "off") return;
  set_level(l);
}

void disable_stderr() {
  auto& r = registry();
  r.dist->remove_sink(r.stderr_sink);
}

}  // namespace vantorile::core::log

namespace vantorile::core {

// The static keeps the registry's own logger object, so later level changes still reach it without
// another lookup.
const std::shared_ptr<spdlog::logger>& async_log() {
  static const auto l = log::get("vantorile_core::async");
  return l;
}
const std::shared_ptr<spdlog::logger>& envelope_log() {
  static const auto l = log::get("vantorile_core::envelope");
  return l;
}
const std::shared_ptr<spdlog::logger>& db_log() {
  static const auto l = log::get("vantorile_core::db");
  return l;
}
const std::shared_ptr<spdlog::logger>& identity_log() {
  static const auto l = log::get("vantorile_core::identity");
  return l;
}
const std::shared_ptr<spdlog::logger>& discovery_log() {
  static const auto l = log::get("vantorile_core::discovery");
  return l;
}
const std::shared_ptr<spdlog::logger>& session_log() {
  static const auto l = log::get("vantorile_core::session");
  return l;
}
const std::shared_ptr<spdlog::logger>& api_log() {
  static const auto l = log::get("vantorile_service::api");
  return l;
}

}  // namespace vantorile::core
