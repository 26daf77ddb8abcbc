#pragma once
// Chunk file I/O past the page cache. Every chunk is synced before its acknowledgement and is
// read or written once, so staging it in the cache only costs a copy of each byte (and pushes
// everything else out of the cache during a big transfer). Used for page-aligned chunks of big
// files where the file system allows it; everything else goes through the cache.

#include <cstdint>
#include <span>

namespace vantorile::service::engine {

class DirectIo {
 public:
  DirectIo() = default;
  // `allowed` false: every operation goes through the cache.
  explicit DirectIo(bool allowed) : allowed_(allowed) {}
  // Switches O_DIRECT on `fd` to what the next operation wants (best effort).
  void prefer(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);
  bool on() const { return on_; }
  // A direct operation was refused: the rest of this file goes through the cache.
  void give_up(int fd);
  // A new descriptor starts without O_DIRECT.
  void reset() { on_ = false; }

 private:
  bool on_ = false;
  bool allowed_ = true;
};

}  // namespace vantorile::service::engine
