/*
 * Switches O_DIRECT on a descriptor from one operation to the next, calling fcntl only when the
 * wanted mode differs from the current one. A refused switch-on or a give_up clears allowed_, and
 * reset does not set it again.
 */
#include "service/engine/direct_io.hpp"

#include <fcntl.h>

#include "core/net/frame.hpp"

namespace vantorile::service::engine {

namespace {
bool set_direct(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
}
}  // namespace

void DirectIo::prefer(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  constexpr std::uint64_t a = core::kFrameBufferAlign;
  // Address, offset and length must all be aligned, so a short last chunk goes through the cache.
  const bool fits = !data.empty() && reinterpret_cast<std::uintptr_t>(data.data()) % a == 0 && offset % a == 0 &&
                    data.size() % a == 0;
  const bool want = fits && allowed_;
  if (fd < 0 || want == on_) return;
  if (set_direct(fd, want)) {
    on_ = want;
  } else if (want) {
    allowed_ = false;
  }
}

void DirectIo::give_up(int fd) {
  if (on_ && fd >= 0 && set_direct(fd, false)) on_ = false;
  allowed_ = false;
}

}  // namespace vantorile::service::engine
