#pragma once
// Every time limit of the service, held per instance in its configuration: the session layer's,
// the slot engine's, the network-unstable probe's, the pause sweepers', the receive watchdogs', the
// outgoing stall limits and the folder fan-out's waits, with the two clocks and the engine run
// that tests replace. The defaults are the product's; nothing changes them after start.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/session/session_timings.hpp"

namespace vantorile::service {

namespace engine {

using Millis = std::chrono::milliseconds;

struct EngineTimings {
  Millis frame_io{60000};  // each bounded frame write or read of a slot sender
  Millis ping{2000};       // the pre-send ping's answer
  Millis ack_drain{5000};  // the one extra read after a chunk time-out
  std::array<Millis, 3> chunk_retry{Millis{1000}, Millis{2000}, Millis{4000}};
  std::array<Millis, 4> reconnect_backoff{Millis{250}, Millis{1000}, Millis{4000}, Millis{10000}};
  Millis link_tick{5000};      // link-health window
  Millis reverse_wait{15000};  // waiting for reverse slots
  Millis idle_backoff_start{250};
  Millis idle_backoff_max{5000};
  Millis share_reassign_wait{20000};  // a free slot for a share whose slot failed (paused time not counted)
  Millis pause_poll{100};             // how often a paused sender looks whether it may go on
  Millis idle_log_every{30000};
  Millis replaced_loop_end{5000};  // a redialled slot waiting for the loop of the connection it replaces
};

struct SendFileParams;

}  // namespace engine

// The network-unstable probe's waits: 30 s before each of the first three attempts, 60 s after
// three failures; 10 s per attempt; 2 s for a usable slot during the resume.
struct ProbeTimings {
  std::chrono::milliseconds fast_wait{30'000};
  std::chrono::milliseconds slow_wait{60'000};
  std::chrono::milliseconds attempt_bound{10'000};
  std::chrono::milliseconds slot_wait{2'000};
};

// The periods of the two pause sweepers (60 s and 300 s).
struct SweeperPeriods {
  std::chrono::milliseconds network_unstable{60'000};
  std::chrono::milliseconds pause{300'000};
};

// The receive watchdogs: 120 s without progress, checked every 5 s; progress events without a
// new chunk at least 50 ms apart.
struct RecvWatchdogTimings {
  std::chrono::milliseconds stall_check_period{5000};
  std::uint64_t stall_timeout_ms = 120000;
  std::chrono::milliseconds progress_throttle{50};
  // The Unix milliseconds the stall guard reads; empty: the system clock.
  std::function<std::uint64_t()> now_ms;
};

// The outgoing stall limits: the transfer-stalled warning after 60 s without progress, the
// cancel with STALL_TIMEOUT after 120 s.
struct StallLimits {
  std::uint64_t warn_ms = 60000;
  std::uint64_t hard_timeout_ms = 120000;
};

// The folder fan-out's waits. The wait for the receiver's completion word grows with the files
// it has yet to confirm: 120 s and 20 ms more for each.
struct FolderWaits {
  std::chrono::milliseconds manifest_applied{15000};
  std::chrono::milliseconds receiver_ack{120000};
  std::chrono::milliseconds receiver_ack_per_file{20};
  std::chrono::milliseconds child_backoff_unit{1000};
  std::chrono::milliseconds pause_poll{100};
};

// The clock of the single-file stall watcher (outgoing/stall_watch.hpp).
class StallClock;

// The engine run of one file (send_file_via_pool in the product; tests hand in their own).
using SendFileFn = std::function<asio::awaitable<core::VoidResult>(engine::SendFileParams)>;

struct Timings {
  core::SessionTimings session;  // handed to the session manager
  engine::EngineTimings engine;
  ProbeTimings probe;
  SweeperPeriods sweepers;
  RecvWatchdogTimings recv_watchdogs;
  StallLimits stall;
  FolderWaits folder;
  // Empty: the monotonic clock and a steady timer.
  std::shared_ptr<StallClock> stall_clock;
  // The engine run of every folder child; empty: send_file_via_pool.
  SendFileFn folder_child_send;
};

}  // namespace vantorile::service
