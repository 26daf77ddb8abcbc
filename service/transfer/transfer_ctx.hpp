#pragma once
// The control context of one transfer (outgoing, incoming folder or incoming file) and its packed
// state. A context is shared by the transfer-context table and every task that works on the
// transfer; it is never copied. Its state changes only through the operations below, which are
// lock-free and never block: send loops, slot workers and watchdogs call them all the time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/base/time_text.hpp"
#include "core/wire/folder_child_intent.hpp"
#include "core/wire/message_status.hpp"
#include "core/wire/pause_reason.hpp"

namespace vantorile::service {

using core::now_unix_ms;
using core::PauseReason;

// The transfer's cancellation token: one per transfer, shared by all of its tasks.
using CancelToken = core::CancellationToken;
inline CancelToken make_cancel_token() { return CancelToken(); }

// "task_" followed by a fresh random UUID: the task id of a folder offer and of each folder child.
std::string new_task_id();

// ---------------------------------------------------------------------------------------------
// States

// Why a transfer ended; the numbers are part of the packed state.
enum class TerminalKind : std::uint8_t {
  Completed = 0,
  CancelledByLocal = 1,
  CancelledByPeer = 2,
  Rejected = 3,
  SessionDropped = 4,
  Failed = 5,
  PauseTimeout = 6,
  NetworkUnstableTimeout = 7,
};

std::string_view terminal_kind_name(TerminalKind kind);
// "ScreenLocked", "SystemSleep", "NetworkUnstable": the printed names (the wire texts are in core).
std::string_view pause_reason_name(PauseReason reason);

// The decoded state of a transfer. Only the fields of its variant carry meaning.
struct TransferState {
  enum class Variant : std::uint8_t { Pending, Active, PausedLocal, PausedPeer, PausedNetworkUnstable, Terminal };

  Variant variant = Variant::Pending;
  std::uint64_t since_ms = 0;                            // paused variants: when the pause began, Unix ms (at least 1)
  PauseReason reason = PauseReason::ScreenLocked;        // paused variants
  TerminalKind terminal_kind = TerminalKind::Completed;  // Terminal

  static TransferState pending() { return {}; }
  static TransferState active() { return {Variant::Active}; }
  static TransferState paused_local(std::uint64_t since_ms, PauseReason reason) {
    return {Variant::PausedLocal, since_ms, reason};
  }
  static TransferState paused_peer(std::uint64_t since_ms, PauseReason reason) {
    return {Variant::PausedPeer, since_ms, reason};
  }
  static TransferState paused_network_unstable(std::uint64_t since_ms, PauseReason reason) {
    return {Variant::PausedNetworkUnstable, since_ms, reason};
  }
  static TransferState terminal(TerminalKind kind) { return {Variant::Terminal, 0, PauseReason::ScreenLocked, kind}; }

  bool is_pending() const { return variant == Variant::Pending; }
  bool is_active() const { return variant == Variant::Active; }
  bool is_paused() const {
    return variant == Variant::PausedLocal || variant == Variant::PausedPeer ||
           variant == Variant::PausedNetworkUnstable;
  }
  bool is_terminal() const { return variant == Variant::Terminal; }
  // Pending, Active and the paused states are live; Terminal is not.
  bool is_live() const { return !is_terminal(); }

  friend bool operator==(const TransferState& a, const TransferState& b);
};

std::string_view state_variant_name(TransferState::Variant variant);
// Log text: "Pending", "Active", "PausedPeer { since: 1700000000000, reason: SystemSleep }",
// "Terminal(CancelledByLocal)".
std::string state_text(const TransferState& state);

// The refusal of a change that the state found does not allow: InvalidStateTransition with the
// found state's text and the target ("Pending(retry)", "Terminal(CancelledByLocal)" ...). A paused
// target is named by its variant alone.
core::CoreError transition_refused(const TransferState& found, std::string_view target);
core::CoreError transition_refused(const TransferState& found, const TransferState& target);

// The tag byte: low 3 bits the variant (Pending 0, Active 1, PausedLocal 2, PausedPeer 3,
// Terminal 4, PausedNetworkUnstable 5), for Terminal the kind in the high 5 bits (kind * 8 + 4).
std::uint8_t encode_state_tag(const TransferState& state);
// Reads a packed state. A paused tag with since 0 reads as Active; a terminal kind of 8 or more
// reads as Failed; low bits 6 and 7 are never written and stop the program.
TransferState decode_state(std::uint8_t tag, std::uint64_t since_ms, std::uint8_t reason);

// The packed state of one transfer: tag, pause reason and pause time in one atomic word, so that
// every change is a single compare-exchange and no reader ever sees a half-made pause or resume.
class TransferStateCell {
 public:
  explicit TransferStateCell(const TransferState& initial = TransferState::pending());
  TransferStateCell(const TransferStateCell&) = delete;
  TransferStateCell& operator=(const TransferStateCell&) = delete;

  TransferState load() const;
  std::uint8_t tag() const;
  std::uint64_t since() const;  // 0: no pause recorded
  std::uint8_t reason() const;  // the PauseReason number of the last pause

  // Moves to `next` when the tag equals `expected`'s; otherwise gives the state found.
  [[nodiscard]] std::expected<void, TransferState> compare_and_set(const TransferState& expected,
                                                                   const TransferState& next);
  // Active -> the paused variant (tag 2, 3 or 5) with since = now (at least 1) and the reason.
  bool try_pause(TransferState::Variant paused_variant, PauseReason reason);
  // Any paused variant -> Active, clearing since.
  bool try_resume();

  struct TerminalAttempt {
    bool entered = false;
    TransferState found;  // the state that was replaced, or the one that refused
  };
  // Any live state -> Terminal(kind); a paused state refuses unless override_paused.
  TerminalAttempt enter_terminal(TerminalKind kind, bool override_paused);

  // Whether the state counts as a running transfer for admission (a paused tag with since 0
  // reads as Active, so it counts too).
  bool reads_active() const;

 private:
  friend class TransferCtxTable;
  using Counter = std::atomic<std::int64_t>;

  // The admission count follows the state of a context from the moment a table counts it until
  // it leaves the table: every transition applies its own +1 / -1 right after its exchange.
  bool attach_counter(const std::shared_ptr<Counter>& counter);
  void detach_counter();
  void apply_count(std::uint64_t old_word, std::uint64_t new_word);
  bool exchange(std::uint64_t& expected_word, std::uint64_t new_word);

  std::atomic<std::uint64_t> word_;
  std::atomic<Counter*> counter_{nullptr};
  std::shared_ptr<Counter> counter_keep_;  // written once, by the attach that set counter_
};

// ---------------------------------------------------------------------------------------------
// Slot deaths

// The deaths of the receiving pool slots of one file, shared by every slot of the task: when
// five of them die within 5 s the link is gone and the task is interrupted, not just the slot.
class SlotDeaths {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{5000};
  static constexpr std::size_t kThreshold = 5;

  // Drops deaths older than now - 5 s (one exactly at the cutoff stays), records now and gives
  // the number of deaths in the window, this one included.
  std::size_t record(Clock::time_point now = Clock::now());
  std::size_t count() const;
  static bool is_quorum(std::size_t deaths_in_window) { return deaths_in_window >= kThreshold; }

 private:
  mutable std::mutex mutex_;
  std::deque<Clock::time_point> deaths_;
};

// ---------------------------------------------------------------------------------------------
// Kinds

using core::FolderChildIntent;

// A folder child in flight: the file it is sending and how far it got.
struct FolderChildEntry {
  std::string file_name;
  std::uint64_t bytes_sent = 0;
  std::uint64_t total_bytes = 0;
};

// Live statistics of one outgoing folder; shared by the fan-out and its children.
struct FolderProgress {
  explicit FolderProgress(std::uint32_t total_folders);
  FolderProgress(const FolderProgress&) = delete;
  FolderProgress& operator=(const FolderProgress&) = delete;

  const std::uint64_t started_at_ms;
  std::atomic<std::uint64_t> finished_at_ms{0};
  std::atomic<std::uint64_t> bytes_succeeded{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::mutex children_mutex;
  std::map<std::string, FolderChildEntry> children;  // child task id -> entry; under children_mutex
  const std::uint32_t total_folders;                 // empty directories of the folder
  std::atomic<std::uint32_t> succeeded_files{0};
  std::atomic<std::uint32_t> failed_files{0};
  std::atomic<std::uint32_t> succeeded_folders{0};
  std::atomic<std::uint32_t> failed_folders{0};
};

struct OutgoingFolder {
  std::string folder_name;
  std::vector<FolderChildIntent> files;
  std::shared_ptr<FolderProgress> progress;
};

// This device sends a file or a folder.
struct OutgoingKind {
  std::filesystem::path source_path;
  std::string name;
  std::optional<OutgoingFolder> folder;  // absent for a single file
  std::uint64_t size = 0;                // 0 for the placeholder of a folder offer before its walk
};

// Progress of one child of a received folder, kept by the receiving side.
struct IncomingChildProgress {
  std::uint64_t bytes_received = 0;
  std::uint64_t total_bytes = 0;
  bool settled = false;
  bool succeeded = false;
};

// This device receives a folder it has accepted.
struct IncomingFolderKind {
  IncomingFolderKind(std::string folder_name, std::filesystem::path root_path, std::vector<std::string> child_task_ids,
                     std::uint64_t total_bytes, std::uint32_t total_folders);
  IncomingFolderKind(const IncomingFolderKind&) = delete;
  IncomingFolderKind& operator=(const IncomingFolderKind&) = delete;

  // Reports the folder's progress at most once per this interval.
  static constexpr std::chrono::milliseconds kProgressInterval{50};
  // True (and stamps now) when a progress report is due.
  bool progress_report_due(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  const std::string folder_name;
  const std::filesystem::path root_path;
  const std::vector<std::string> child_task_ids;
  const std::uint64_t total_bytes;
  const std::uint64_t started_at_ms;
  std::atomic<std::uint64_t> finished_at_ms{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  std::atomic<std::uint64_t> bytes_succeeded{0};
  std::mutex child_results_mutex;
  std::map<std::string, IncomingChildProgress> child_results;  // child task id -> progress; under child_results_mutex
  std::mutex last_progress_mutex;
  std::chrono::steady_clock::time_point last_progress_at;  // under last_progress_mutex
  const std::uint32_t total_files;
  const std::uint32_t total_folders;
  std::atomic<std::uint32_t> settled_children{0};
  std::atomic<std::uint32_t> succeeded_files{0};
  std::atomic<std::uint32_t> failed_files{0};
  std::atomic<std::uint32_t> succeeded_folders{0};
  std::atomic<std::uint32_t> failed_folders{0};
  std::string peer_device_id;  // the sender; only its slots bring the files (set at acceptance)
  // The folders that children were renamed into, flushed once when the folder closes rather
  // than once per child; under unflushed_dirs_mutex.
  std::mutex unflushed_dirs_mutex;
  std::set<std::filesystem::path> unflushed_dirs;
};

// Defined by the receiving side, which alone opens and updates them; a context only keeps them
// alive and hands them on.
struct RecvManifestHandle;  // the open resume manifest of a file being received
struct RecvProgressSender;  // the sending end of that file's progress channel

// One file being received: a single file or one child of a received folder.
struct IncomingFileKind {
  std::string display_name;
  std::string final_name;
  std::filesystem::path partial_path;  // ends in ".downloading"
  std::filesystem::path final_path;
  std::filesystem::path manifest_path;        // the resume manifest beside the partial file
  std::optional<std::string> parent_task_id;  // the folder's task id for a folder child
  std::string peer_device_id;                 // the sender; only its slots bring the data
  std::shared_ptr<RecvManifestHandle> manifest;
  std::shared_ptr<RecvProgressSender> progress_tx;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_done;        // starts at the manifest's bytes done
  std::shared_ptr<std::atomic<std::uint64_t>> last_progress_ms;  // Unix ms of the last progress
  std::shared_ptr<std::atomic<bool>> watchdog_fired;             // raised when the stall guard gives up
  // One list per task, whichever slot or receive context reports the death.
  std::shared_ptr<SlotDeaths> slot_deaths;
  // Cancelled once the file is terminal or its context left the table: the companions that
  // watch the file (its stall guard) end with it, not at their next wake-up.
  CancelToken ended;
};

using TransferKind = std::variant<OutgoingKind, IncomingFolderKind, IncomingFileKind>;

// ---------------------------------------------------------------------------------------------
// The context

struct IncomingFolderInit {
  std::string folder_name;
  std::filesystem::path root_path;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> child_task_ids;
  std::uint32_t total_folders = 0;
};

class TransferCtx {
 public:
  TransferCtx(std::string task_id, std::string message_id, std::string session_id, CancelToken cancel,
              OutgoingKind kind);
  TransferCtx(std::string task_id, std::string message_id, std::string session_id, CancelToken cancel,
              IncomingFolderInit init);
  TransferCtx(std::string task_id, std::string message_id, std::string session_id, CancelToken cancel,
              IncomingFileKind kind);
  TransferCtx(const TransferCtx&) = delete;
  TransferCtx& operator=(const TransferCtx&) = delete;

  const std::string task_id;
  const std::string message_id;
  const std::string session_id;
  TransferKind kind;
  const CancelToken cancel;
  TransferStateCell state;
  const std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();

  OutgoingKind* outgoing() { return std::get_if<OutgoingKind>(&kind); }
  const OutgoingKind* outgoing() const { return std::get_if<OutgoingKind>(&kind); }
  IncomingFolderKind* incoming_folder() { return std::get_if<IncomingFolderKind>(&kind); }
  const IncomingFolderKind* incoming_folder() const { return std::get_if<IncomingFolderKind>(&kind); }
  IncomingFileKind* incoming_file() { return std::get_if<IncomingFileKind>(&kind); }
  const IncomingFileKind* incoming_file() const { return std::get_if<IncomingFileKind>(&kind); }

  bool is_cancelled() const { return cancel.is_cancelled(); }
  // A received folder counts once through its own context, not through its running files.
  bool counts_for_admission() const;
};

// A Pending outgoing context with a fresh token.
std::shared_ptr<TransferCtx> new_outgoing(std::string task_id, std::string message_id, std::string session_id,
                                          std::filesystem::path source_path, std::string name,
                                          std::optional<OutgoingFolder> folder, std::uint64_t size);

// An Active received folder (an accepted folder runs at once) with the given token.
std::shared_ptr<TransferCtx> new_incoming(std::string task_id, std::string message_id, std::string session_id,
                                          std::string folder_name, std::filesystem::path root_path,
                                          std::uint64_t total_bytes, std::vector<std::string> child_task_ids,
                                          std::uint32_t total_folders,
                                          std::optional<CancelToken> cancel = std::nullopt);

struct IncomingFileParams {
  std::string task_id;
  std::string message_id;
  std::string session_id;
  std::optional<std::string> parent_task_id;
  std::string display_name;
  std::string final_name;
  std::shared_ptr<RecvManifestHandle> manifest;
  // The bytes already received according to the manifest; absent when it cannot be summed.
  std::optional<std::uint64_t> manifest_bytes_done;
  std::filesystem::path partial_path;
  std::filesystem::path final_path;
  std::filesystem::path manifest_path;
  std::shared_ptr<RecvProgressSender> progress_tx;
  std::optional<CancelToken> cancel;  // a fresh token when absent
  std::string peer_device_id;         // the sender whose slots bring the data
};

// An Active file being received: bytes_done from the manifest (0 when it cannot be summed),
// the other counters 0, a new slot-death list.
std::shared_ptr<TransferCtx> new_incoming_file(IncomingFileParams params);

// ---------------------------------------------------------------------------------------------
// Operations

TransferState load_state(const TransferCtx& ctx);
// Success, or the state found when its tag is not `expected`'s.
[[nodiscard]] std::expected<void, TransferState> compare_and_set_state(TransferCtx& ctx, const TransferState& expected,
                                                                       const TransferState& next);
// True when this call paused an Active transfer.
bool try_pause_local(TransferCtx& ctx, PauseReason reason);
bool try_pause_peer(TransferCtx& ctx, PauseReason reason);
bool try_pause_network_unstable(TransferCtx& ctx, PauseReason reason);
// True when this call resumed a paused transfer.
bool try_resume(TransferCtx& ctx);
// True when this call made a Pending or Active transfer terminal; a paused one refuses (logged
// at debug) and a terminal one keeps its first kind.
bool enter_terminal(TransferCtx& ctx, TerminalKind kind);
// The same, from a paused state too.
bool enter_terminal_override_paused(TransferCtx& ctx, TerminalKind kind);
// Ends the watch of a received file (its `ended` token); nothing for other kinds.
void mark_file_ended(const TransferCtx& ctx);

// Log text of a transfer state. "Pending" and "Active" are their bare names; the others:
//   paused_state_text("PausedLocal", 1700000000000, "ScreenLocked")
//     -> "PausedLocal { since: 1700000000000, reason: ScreenLocked }"   (since in Unix ms)
//   terminal_state_text("CancelledByLocal") -> "Terminal(CancelledByLocal)"
std::string paused_state_text(std::string_view variant, std::uint64_t since_ms, std::string_view reason);
std::string terminal_state_text(std::string_view kind);
// The message status a terminal transfer ends in: "completed", "cancelled", "cancelled_by_peer",
// "rejected", "failed", or "interrupted" for the ends a resume may pick up again.
core::MessageStatus terminal_kind_status(TerminalKind kind);

}  // namespace vantorile::service

template <>
struct fmt::formatter<vantorile::service::TransferState> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vantorile::service::TransferState& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vantorile::service::state_text(s), ctx);
  }
};

template <>
struct fmt::formatter<vantorile::service::TerminalKind> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(vantorile::service::TerminalKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vantorile::service::terminal_kind_name(k), ctx);
  }
};
