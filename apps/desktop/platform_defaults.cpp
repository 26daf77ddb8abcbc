/*
 * Completes a service configuration from the running platform. Each setting is tested on its own
 * and filled only when empty, so a value set before the call stays. The folders are looked up at
 * once, while the machine id, free space and descriptor limit wait in lambdas until those are
 * called.
 */
#include "apps/desktop/platform_defaults.hpp"

#include <spdlog/logger.h>

#include "core/base/log.hpp"
#include "core/files/receive_folder.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/disk_space.hpp"
#include "platform/folders.hpp"
#include "platform/interfaces.hpp"
#include "platform/machine_id.hpp"

namespace vantorile::desktop {

void fill_platform_defaults(service::AppServiceConfig& config) {
  if (!config.machine_id) config.machine_id = [] { return platform::machine_uuid(); };
  if (!config.free_space) {
    config.free_space = [](const std::filesystem::path& p) { return platform::free_space_bytes(p); };
  }
  if (!config.interfaces) config.interfaces = platform::interface_enumerator();
  if (config.default_receive_dir.empty()) {
    config.default_receive_dir = core::default_receive_dir(platform::downloads_dir(), platform::home_dir());
  }
  if (!config.raise_descriptor_limit) {
    config.raise_descriptor_limit = [] {
      // A missing result and an unchanged limit both pass without a log line.
      if (auto lim = platform::raise_descriptor_limit(); lim && lim->now != lim->before) {
        core::api_log()->info("Descriptor limit raised from {} to {}", lim->before, lim->now);
      }
    };
  }
}

}  // namespace vantorile::desktop
