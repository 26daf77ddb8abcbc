/*
 * Hands out loggers by target name: the first call of an accessor fetches its logger from core
 * into a function-local static, so concurrent first calls still fetch it once and the returned
 * reference stays valid until static destruction.
 */
#include "service/base/service_log.hpp"

namespace vantorile::service {

const std::shared_ptr<spdlog::logger>& bridge_log() {
  static const auto l = core::log::get("vantorile_service::event_bridge");
  return l;
}
const std::shared_ptr<spdlog::logger>& transfer_ctx_log() {
  static const auto l = core::log::get("vantorile_service::transfer_ctx");
  return l;
}
const std::shared_ptr<spdlog::logger>& transfer_log() {
  static const auto l = core::log::get("vantorile_core::parallel_transfer");
  return l;
}
const std::shared_ptr<spdlog::logger>& commands_log() {
  static const auto l = core::log::get("vantorile_desktop_lib::commands");
  return l;
}
const std::shared_ptr<spdlog::logger>& desktop_log() {
  static const auto l = core::log::get("vantorile_desktop_lib");
  return l;
}

}  // namespace vantorile::service
