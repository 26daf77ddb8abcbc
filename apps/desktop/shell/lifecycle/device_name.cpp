/*
 * Cuts a host name at its first dot: "box.lan" gives "box" and "box" stays whole, while a missing
 * name, invalid UTF-8 or ".lan" gives the fallback.
 */
#include "apps/desktop/shell/lifecycle/device_name.hpp"

#include "apps/desktop/product.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::desktop {

std::string device_name_from_host(const std::optional<std::string>& host_name) {
  if (!host_name || !core::is_valid_utf8(*host_name)) return std::string(kFallbackDeviceName);
  std::string_view name(*host_name);
  name = name.substr(0, name.find('.'));
  if (name.empty()) return std::string(kFallbackDeviceName);
  return std::string(name);
}

}  // namespace vantorile::desktop
