/*
 * Lifts the soft limit on open descriptors to the hard limit and reports the values.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace vantorile::platform {

std::optional<DescriptorLimit> raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  DescriptorLimit out{lim.rlim_cur, lim.rlim_cur, lim.rlim_max};
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // A refused raise is no error: the result keeps the old soft limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.now = raised.rlim_cur;
  }
  return out;
}

}  // namespace vantorile::platform
