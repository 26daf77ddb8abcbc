/*
 * Reads the host name into a zeroed buffer whose last byte is held back as terminator.
 */
#include "platform/host_name.hpp"

#include <climits>
#include <unistd.h>

namespace vantorile::platform {

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

}  // namespace vantorile::platform
