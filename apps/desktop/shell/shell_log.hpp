#pragma once
// The one accessor of each target the shell logs under, fetched once.

#include <memory>

#include <spdlog/logger.h>

#include "apps/desktop/product.hpp"
#include "core/base/log.hpp"

namespace vantorile::desktop {

inline const std::shared_ptr<spdlog::logger>& shell_log() {
  static const auto l = core::log::get(kShellTarget);
  return l;
}

inline const std::shared_ptr<spdlog::logger>& power_log() {
  static const auto l = core::log::get(kPowerTarget);
  return l;
}

inline const std::shared_ptr<spdlog::logger>& sleep_wake_log() {
  static const auto l = core::log::get(kSleepWakeTarget);
  return l;
}

}  // namespace vantorile::desktop
