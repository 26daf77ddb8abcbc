#pragma once
// Pieces shared by the sending and receiving halves of the slot transfer engine: the slot
// connection type, the progress watch, the time limits (one table, with a knob for tests) and
// the blocking pool that every file read, write and sync of a transfer runs on.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/blocking_pool.hpp"
#include "core/wire/device_info.hpp"
#include "core/base/error.hpp"
#include "core/session/worker_pool.hpp"
#include "core/net/tls_stream.hpp"
#include "core/async/watch.hpp"
#include "service/transfer/progress.hpp"
#include "service/transfer/service_event.hpp"
#include "service/transfer/service_log.hpp"

namespace spdlog {
class logger;
}

namespace vantorile::service::engine {

// The log targets of the transfer code.
using service::api_log;
using service::session_log;
using service::transfer_log;

using SlotStream = core::TlsStream;

// Dials one pool slot of a session to the peer: a first dial (reconnect_for none) or the
// replacement of the slot with that index. The service hands in the session layer's dialler
// (pool_slot_dialer); tests hand in their own.
using SlotDialer = std::function<asio::awaitable<core::Result<core::SlotConnection>>(
    std::string session_id, core::DeviceInfo peer, std::uint8_t slot_index, std::optional<std::uint8_t> reconnect_for)>;
using service::make_counter;
using service::ProgressTx;
using service::SharedCounter;

// The pair of counters shared by every slot of one file.
struct ProgressCounters {
  SharedCounter bytes;
  SharedCounter chunks;
};
// The given pair, else a fresh pair at 0.
ProgressCounters new_progress_counters(const std::optional<ProgressCounters>& given);

using Millis = std::chrono::milliseconds;

// Every time limit of the engine. The defaults are the protocol's; tests shorten them.
struct EngineTimings {
  Millis frame_io{60000};       // each bounded frame write or read of a slot sender
  Millis ping{2000};            // the pre-send ping's answer
  Millis ack_drain{5000};       // the one extra read after a chunk time-out
  std::array<Millis, 3> chunk_retry{Millis{1000}, Millis{2000}, Millis{4000}};
  std::array<Millis, 4> reconnect_backoff{Millis{250}, Millis{1000}, Millis{4000}, Millis{10000}};
  Millis link_tick{5000};       // link-health window
  Millis reverse_wait{15000};   // waiting for reverse slots
  Millis idle_backoff_start{250};
  Millis idle_backoff_max{5000};
  Millis share_reassign_wait{20000};  // a free slot for a share whose slot failed its ping
  Millis idle_log_every{30000};
  Millis replaced_loop_end{5000};  // a redialled slot waiting for the loop of the connection it replaces
};

EngineTimings engine_timings();
void set_engine_timings_for_testing(const EngineTimings& timings);
void reset_engine_timings();

// The blocking pool of transfer file work (reads of sources, positioned writes, syncs, renames).
core::BlockingPool& transfer_blocking_pool();

// Chunk file I/O past the page cache. Every chunk is synced before its acknowledgement and is
// read or written once, so staging it in the cache only costs a copy of each byte (and pushes
// everything else out of the cache during a big transfer). Used for page-aligned chunks where
// the file system allows it; everything else goes through the cache.
class DirectIo {
 public:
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

// Unix milliseconds now (0 before 1970).
std::uint64_t unix_ms_now();

// Raises bytes_sent and completed_chunks of the watch to the given values where they are
// lower, never above the totals recorded in the value when those are set; wakes watchers only
// on a rise.
void watch_update_max(ProgressTx& tx, std::uint64_t bytes, std::uint64_t chunks,
                      std::optional<std::uint64_t> bytes_cap = std::nullopt);

}  // namespace vantorile::service::engine
