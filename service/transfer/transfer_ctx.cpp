/*
 * Keeps a transfer's whole state in one atomic 64-bit word, so tag, pause reason, pause time and
 * admission flag change together or not at all. Each transition reads the word, builds the next
 * one and swaps it in by compare-and-exchange, trying again when another thread was faster. A
 * table can attach a shared counter to the cell; from then on every swap also moves that counter
 * when the transfer starts or stops reading as Active. The contexts built here own such a cell,
 * and the free functions at the end are the entry points that add logging and the end-of-file
 * signal.
 */
#include "service/transfer/transfer_ctx.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/wire/envelope_ids.hpp"
#include "service/base/service_log.hpp"

namespace vantorile::service {

namespace {

// Reached for a tag whose low three bits are 6 or 7, which no state encodes. The log is flushed
// first because abort() ends the process without flushing it.
[[noreturn]] void tag_exhausted() {
  transfer_ctx_log()->critical("3-bit tag field exhausted");
  transfer_ctx_log()->flush();
  std::fputs("3-bit tag field exhausted\n", stderr);
  std::abort();
}

// Layout of the state word: tag in bits 0-7, pause reason in bits 8-15, the "counted for
// admission" flag in bit 16, the pause time (Unix ms) in bits 17-63.
constexpr std::uint64_t kReasonShift = 8;
constexpr std::uint64_t kCountedBit = std::uint64_t{1} << 16;
constexpr std::uint64_t kSinceShift = 17;
// Largest time that fits the 47 bits above the flag. make_word cuts to it, because a plain shift
// would drop the high bits and could leave 0, which reads as Active.
constexpr std::uint64_t kMaxSince = (std::uint64_t{1} << (64 - kSinceShift)) - 1;  // year 6429

constexpr std::uint8_t kTagPending = 0;
constexpr std::uint8_t kTagActive = 1;
constexpr std::uint8_t kTagPausedLocal = 2;
constexpr std::uint8_t kTagPausedPeer = 3;
constexpr std::uint8_t kTagTerminal = 4;
constexpr std::uint8_t kTagPausedNetworkUnstable = 5;

std::uint8_t word_tag(std::uint64_t w) { return static_cast<std::uint8_t>(w & 0xFF); }
std::uint8_t word_reason(std::uint64_t w) { return static_cast<std::uint8_t>((w >> kReasonShift) & 0xFF); }
std::uint64_t word_since(std::uint64_t w) { return w >> kSinceShift; }
bool word_counted(std::uint64_t w) { return (w & kCountedBit) != 0; }

// For example PausedLocal (2), reason 1, counted, since 1000 gives 2 + 256 + 65536 + 1000 * 131072
// = 131137794; shifting that right by 17 yields 1000 again.
std::uint64_t make_word(std::uint8_t tag, std::uint8_t reason, bool counted, std::uint64_t since) {
  return std::uint64_t{tag} | (std::uint64_t{reason} << kReasonShift) | (counted ? kCountedBit : 0) |
         (std::min(since, kMaxSince) << kSinceShift);
}

// Only the low three bits name the variant; the higher tag bits carry the terminal kind.
bool is_paused_tag(std::uint8_t tag) {
  const std::uint8_t t = tag & 7;
  return t == kTagPausedLocal || t == kTagPausedPeer || t == kTagPausedNetworkUnstable;
}

// Has to agree with decode_state, which also reads a paused tag with since 0 as Active. If the two
// differed, the admission count would drift from the state that callers see.
bool word_reads_active(std::uint64_t w) {
  const std::uint8_t t = word_tag(w) & 7;
  return t == kTagActive || (is_paused_tag(t) && word_since(w) == 0);
}

TransferState decode_word(std::uint64_t w) { return decode_state(word_tag(w), word_since(w), word_reason(w)); }

// kTagActive stands for "not a paused variant" here; try_pause refuses on it.
std::uint8_t paused_tag_of(TransferState::Variant v) {
  switch (v) {
    case TransferState::Variant::PausedLocal:
      return kTagPausedLocal;
    case TransferState::Variant::PausedPeer:
      return kTagPausedPeer;
    case TransferState::Variant::PausedNetworkUnstable:
      return kTagPausedNetworkUnstable;
    default:
      return kTagActive;
  }
}

// At least 1, because a pause stored with since 0 would read back as Active.
std::uint64_t pause_since_now() { return std::max<std::uint64_t>(now_unix_ms(), 1); }

// The counted flag starts clear whatever the state, so a new context has no effect on admission
// until a counter is attached.
std::uint64_t initial_word(const TransferState& s) {
  if (s.is_paused()) {
    return make_word(encode_state_tag(s), static_cast<std::uint8_t>(s.reason), false,
                     std::max<std::uint64_t>(s.since_ms, 1));
  }
  return make_word(encode_state_tag(s), 0, false, 0);
}

}  // namespace

std::string new_task_id() { return core::new_task_id(); }

std::string_view terminal_kind_name(TerminalKind kind) {
  switch (kind) {
    case TerminalKind::Completed:
      return "Completed";
    case TerminalKind::CancelledByLocal:
      return "CancelledByLocal";
    case TerminalKind::CancelledByPeer:
      return "CancelledByPeer";
    case TerminalKind::Rejected:
      return "Rejected";
    case TerminalKind::SessionDropped:
      return "SessionDropped";
    case TerminalKind::Failed:
      return "Failed";
    case TerminalKind::PauseTimeout:
      return "PauseTimeout";
    case TerminalKind::NetworkUnstableTimeout:
      return "NetworkUnstableTimeout";
  }
  return "Failed";
}

std::string_view pause_reason_name(PauseReason reason) {
  switch (reason) {
    case PauseReason::SystemSleep:
      return "SystemSleep";
    case PauseReason::NetworkUnstable:
      return "NetworkUnstable";
    case PauseReason::ScreenLocked:
      break;
  }
  return "ScreenLocked";
}

// Compares just the fields that have a meaning for the variant, so a left-over reason or time in
// an Active or Pending state does not make two states unequal.
bool operator==(const TransferState& a, const TransferState& b) {
  if (a.variant != b.variant) return false;
  if (a.is_paused()) return a.since_ms == b.since_ms && a.reason == b.reason;
  if (a.is_terminal()) return a.terminal_kind == b.terminal_kind;
  return true;
}

std::string_view state_variant_name(TransferState::Variant variant) {
  switch (variant) {
    case TransferState::Variant::Pending:
      return "Pending";
    case TransferState::Variant::Active:
      return "Active";
    case TransferState::Variant::PausedLocal:
      return "PausedLocal";
    case TransferState::Variant::PausedPeer:
      return "PausedPeer";
    case TransferState::Variant::PausedNetworkUnstable:
      return "PausedNetworkUnstable";
    case TransferState::Variant::Terminal:
      return "Terminal";
  }
  return "Pending";
}

// Gives for example "PausedLocal { since: 1000, reason: SystemSleep }", "Terminal(Failed)" or
// plain "Active".
std::string state_text(const TransferState& state) {
  if (state.is_paused()) {
    return paused_state_text(state_variant_name(state.variant), state.since_ms, pause_reason_name(state.reason));
  }
  if (state.is_terminal()) return terminal_state_text(terminal_kind_name(state.terminal_kind));
  return std::string(state_variant_name(state.variant));
}

core::CoreError transition_refused(const TransferState& found, std::string_view target) {
  return core::CoreError::invalid_state_transition(state_text(found), std::string(target));
}

// A paused target is named by its variant alone, without time and reason; other targets use their
// full text.
core::CoreError transition_refused(const TransferState& found, const TransferState& target) {
  if (target.is_paused()) return transition_refused(found, state_variant_name(target.variant));
  return transition_refused(found, state_text(target));
}

std::uint8_t encode_state_tag(const TransferState& state) {
  switch (state.variant) {
    case TransferState::Variant::Pending:
      return kTagPending;
    case TransferState::Variant::Active:
      return kTagActive;
    case TransferState::Variant::PausedLocal:
      return kTagPausedLocal;
    case TransferState::Variant::PausedPeer:
      return kTagPausedPeer;
    case TransferState::Variant::PausedNetworkUnstable:
      return kTagPausedNetworkUnstable;
    case TransferState::Variant::Terminal:
      // The kind sits above the three variant bits: kind 2 gives 2 * 8 + 4 = 20, and decoding
      // takes 20 & 7 = 4 (Terminal) and 20 >> 3 = 2.
      return static_cast<std::uint8_t>(static_cast<std::uint8_t>(state.terminal_kind) * 8 + kTagTerminal);
  }
  return kTagPending;
}

// Inverse of encode_state_tag, with time and reason passed separately. It accepts odd input where
// it can: an unknown pause reason becomes ScreenLocked and a terminal kind above 7 becomes Failed.
// Only an unknown variant ends the process.
TransferState decode_state(std::uint8_t tag, std::uint64_t since_ms, std::uint8_t reason) {
  const std::uint8_t t = tag & 7;
  switch (t) {
    case kTagPending:
      return TransferState::pending();
    case kTagActive:
      return TransferState::active();
    case kTagPausedLocal:
    case kTagPausedPeer:
    case kTagPausedNetworkUnstable: {
      if (since_ms == 0) return TransferState::active();
      const PauseReason r = reason == 1   ? PauseReason::SystemSleep
                            : reason == 2 ? PauseReason::NetworkUnstable
                                          : PauseReason::ScreenLocked;
      const auto v = t == kTagPausedLocal  ? TransferState::Variant::PausedLocal
                     : t == kTagPausedPeer ? TransferState::Variant::PausedPeer
                                           : TransferState::Variant::PausedNetworkUnstable;
      return {v, since_ms, r};
    }
    case kTagTerminal: {
      const unsigned kind = tag >> 3;
      return TransferState::terminal(kind > 7 ? TerminalKind::Failed : static_cast<TerminalKind>(kind));
    }
    default:
      tag_exhausted();
  }
}

// ---------------------------------------------------------------------------------------------

TransferStateCell::TransferStateCell(const TransferState& initial) : word_(initial_word(initial)) {}

TransferState TransferStateCell::load() const { return decode_word(word_.load()); }
std::uint8_t TransferStateCell::tag() const { return word_tag(word_.load()); }
std::uint64_t TransferStateCell::since() const { return word_since(word_.load()); }
std::uint8_t TransferStateCell::reason() const { return word_reason(word_.load()); }
bool TransferStateCell::reads_active() const { return word_reads_active(word_.load()); }

// One attempt at a transition. On failure expected_word receives the current word, so the caller's
// loop decides afresh from what is there now; the weak form may also fail without a change, which
// the loops absorb. On success expected_word still holds the old word, which apply_count needs.
bool TransferStateCell::exchange(std::uint64_t& expected_word, std::uint64_t new_word) {
  if (!word_.compare_exchange_weak(expected_word, new_word)) return false;
  apply_count(expected_word, new_word);
  return true;
}

// Moves the admission counter by the difference between the two readings: Pending to Active gives
// +1, Active to paused or Terminal gives -1, paused to Terminal gives 0. The transitions copy the
// counted flag from the old word, so testing the new one is enough. The counter is changed just
// after the word, so it can lag for a moment.
void TransferStateCell::apply_count(std::uint64_t old_word, std::uint64_t new_word) {
  if (!word_counted(new_word)) return;
  const int delta = int{word_reads_active(new_word)} - int{word_reads_active(old_word)};
  if (delta != 0) counter_.load()->fetch_add(delta);
}

// Only the tag of `expected` is compared, not its pause time or reason; for a terminal state the
// tag includes the kind. On a mismatch the state actually found is returned, so the caller can
// report it.
std::expected<void, TransferState> TransferStateCell::compare_and_set(const TransferState& expected,
                                                                      const TransferState& next) {
  const std::uint8_t expected_tag = encode_state_tag(expected);
  const std::uint8_t next_tag = encode_state_tag(next);
  std::uint64_t w = word_.load();
  for (;;) {
    if (word_tag(w) != expected_tag) return std::unexpected(decode_word(w));
    // A paused target brings its own reason and a time of at least 1. Any other target sets the
    // time to 0 and keeps the old reason byte, which decoding ignores outside a pause.
    const std::uint64_t nw = next.is_paused() ? make_word(next_tag, static_cast<std::uint8_t>(next.reason),
                                                          word_counted(w), std::max<std::uint64_t>(next.since_ms, 1))
                                              : make_word(next_tag, word_reason(w), word_counted(w), 0);
    if (exchange(w, nw)) return {};
  }
}

// Pauses from Active only, so Pending, Terminal and already paused transfers give false and an
// earlier pause keeps its time and reason. The time is taken once before the loop and does not
// move with retries.
bool TransferStateCell::try_pause(TransferState::Variant paused_variant, PauseReason reason) {
  const std::uint8_t target = paused_tag_of(paused_variant);
  if (target == kTagActive) return false;
  const std::uint64_t since = pause_since_now();
  std::uint64_t w = word_.load();
  for (;;) {
    if (word_tag(w) != kTagActive) return false;
    const std::uint64_t nw = make_word(target, static_cast<std::uint8_t>(reason), word_counted(w), since);
    if (exchange(w, nw)) return true;
  }
}

// Leaves any of the three paused states, without asking which side or cause paused it; a caller
// for whom that matters has to check first. False means the transfer was not paused.
bool TransferStateCell::try_resume() {
  std::uint64_t w = word_.load();
  for (;;) {
    const std::uint8_t t = word_tag(w);
    if (t != kTagPausedLocal && t != kTagPausedPeer && t != kTagPausedNetworkUnstable) return false;
    const std::uint64_t nw = make_word(kTagActive, word_reason(w), word_counted(w), 0);
    if (exchange(w, nw)) return true;
  }
}

// The first terminal kind wins: a later attempt returns entered = false with the state already
// there. On success `found` is the state that was replaced, taken from the same word the exchange
// compared.
TransferStateCell::TerminalAttempt TransferStateCell::enter_terminal(TerminalKind kind, bool override_paused) {
  const std::uint8_t target = encode_state_tag(TransferState::terminal(kind));
  std::uint64_t w = word_.load();
  for (;;) {
    // A paused tag whose since is 0 reads as Active and is replaced like Active: the raw word is
    // what the exchange compares, so this never spins on that reading.
    const TransferState s = decode_word(w);
    if (s.is_terminal()) return {false, s};
    // Without the override a pause is kept, and `found` tells the caller that this was the reason
    // for the refusal.
    if (s.is_paused() && !override_paused) return {false, s};
    const std::uint64_t nw = make_word(target, word_reason(w), word_counted(w), 0);
    if (exchange(w, nw)) return {true, s};
  }
}

// Claims the cell for one counter, then sets the counted flag and adds the transfer if it reads as
// Active. The pointer must be in place before the flag, since apply_count follows it as soon as
// the flag is set. Returns false only when the cell belongs to a different counter.
bool TransferStateCell::attach_counter(const std::shared_ptr<Counter>& counter) {
  Counter* expected = nullptr;
  if (counter_.compare_exchange_strong(expected, counter.get())) {
    counter_keep_ = counter;
  } else if (expected != counter.get()) {
    return false;  // counted by another table for life
  }
  std::uint64_t w = word_.load();
  for (;;) {
    // Already counted, so attaching the same counter twice does not add the transfer twice.
    if (word_counted(w)) return true;
    // A transition that slips in makes this exchange fail and w is read again. The add therefore
    // matches the state at the very moment the flag is set, and later changes are left to
    // apply_count.
    if (word_.compare_exchange_weak(w, w | kCountedBit)) {
      if (word_reads_active(w)) counter_.load()->fetch_add(1);
      return true;
    }
  }
}

// Takes an Active transfer out of the count and clears the flag, so later transitions no longer
// touch the counter. Calling it again does nothing. The counter pointer stays, which lets the same
// counter be attached again but no other.
void TransferStateCell::detach_counter() {
  std::uint64_t w = word_.load();
  for (;;) {
    if (!word_counted(w)) return;
    if (word_.compare_exchange_weak(w, w & ~kCountedBit)) {
      if (word_reads_active(w)) counter_.load()->fetch_sub(1);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------

std::size_t SlotDeaths::record(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // When the clock cannot go back a whole window, nothing before now counts.
  const Clock::time_point cutoff = now.time_since_epoch() >= kWindow ? now - kWindow : now;
  deaths_.erase(std::remove_if(deaths_.begin(), deaths_.end(), [&](auto t) { return t < cutoff; }), deaths_.end());
  deaths_.push_back(now);
  return deaths_.size();
}

// Returns the size as of the last record(); deaths that have aged out since then are still
// included.
std::size_t SlotDeaths::count() const {
  std::lock_guard lock(mutex_);
  return deaths_.size();
}

// ---------------------------------------------------------------------------------------------

FolderProgress::FolderProgress(std::uint32_t folders) : started_at_ms(now_unix_ms()), total_folders(folders) {}

// total_files reads the member child_task_ids, as the parameter has been moved from by then.
// Members are initialised in declaration order, so the list must stay declared before total_files.
IncomingFolderKind::IncomingFolderKind(std::string name, std::filesystem::path root, std::vector<std::string> children,
                                       std::uint64_t total, std::uint32_t folders)
    : folder_name(std::move(name)),
      root_path(std::move(root)),
      child_task_ids(std::move(children)),
      total_bytes(total),
      started_at_ms(now_unix_ms()),
      // One second in the past, so the first report is never held back.
      last_progress_at(std::chrono::steady_clock::now() - std::chrono::seconds(1)),
      total_files(static_cast<std::uint32_t>(child_task_ids.size())),
      total_folders(folders) {}

// Asking also claims the report: the time is checked and set under one lock, so of several slots
// asking together only one gets true. Call it only when a report will follow.
bool IncomingFolderKind::progress_report_due(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(last_progress_mutex);
  if (now - last_progress_at < kProgressInterval) return false;
  last_progress_at = now;
  return true;
}

// An outgoing transfer begins as Pending and so takes no admission place until a transition makes
// it Active.
TransferCtx::TransferCtx(std::string task, std::string message, std::string session, CancelToken token, OutgoingKind k)
    : task_id(std::move(task)),
      message_id(std::move(message)),
      session_id(std::move(session)),
      kind(std::in_place_type<OutgoingKind>, std::move(k)),
      cancel(std::move(token)),
      state(TransferState::pending()) {}

// An incoming folder is Active from construction, so attaching a counter adds it at once. The kind
// is built in place inside the variant from the parts of init.
TransferCtx::TransferCtx(std::string task, std::string message, std::string session, CancelToken token,
                         IncomingFolderInit init)
    : task_id(std::move(task)),
      message_id(std::move(message)),
      session_id(std::move(session)),
      kind(std::in_place_type<IncomingFolderKind>, std::move(init.folder_name), std::move(init.root_path),
           std::move(init.child_task_ids), init.total_bytes, init.total_folders),
      cancel(std::move(token)),
      state(TransferState::active()) {}

TransferCtx::TransferCtx(std::string task, std::string message, std::string session, CancelToken token,
                         IncomingFileKind k)
    : task_id(std::move(task)),
      message_id(std::move(message)),
      session_id(std::move(session)),
      kind(std::in_place_type<IncomingFileKind>, std::move(k)),
      cancel(std::move(token)),
      state(TransferState::active()) {}

// A file that belongs to a folder is left out, because the folder's own context already takes the
// place: a folder with 100 files counts as 1, not 101.
bool TransferCtx::counts_for_admission() const {
  const auto* file = incoming_file();
  return file == nullptr || !file->parent_task_id.has_value();
}

std::shared_ptr<TransferCtx> new_outgoing(std::string task_id, std::string message_id, std::string session_id,
                                          std::filesystem::path source_path, std::string name,
                                          std::optional<OutgoingFolder> folder, std::uint64_t size) {
  OutgoingKind k{std::move(source_path), std::move(name), std::move(folder), size};
  return std::make_shared<TransferCtx>(std::move(task_id), std::move(message_id), std::move(session_id),
                                       make_cancel_token(), std::move(k));
}

// When the caller passes a cancel token the context uses it in place of a fresh one, so the stop
// can be tied to work that already holds the token.
std::shared_ptr<TransferCtx> new_incoming(std::string task_id, std::string message_id, std::string session_id,
                                          std::string folder_name, std::filesystem::path root_path,
                                          std::uint64_t total_bytes, std::vector<std::string> child_task_ids,
                                          std::uint32_t total_folders, std::optional<CancelToken> cancel) {
  IncomingFolderInit init{std::move(folder_name), std::move(root_path), total_bytes, std::move(child_task_ids),
                          total_folders};
  return std::make_shared<TransferCtx>(std::move(task_id), std::move(message_id), std::move(session_id),
                                       cancel ? std::move(*cancel) : make_cancel_token(), std::move(init));
}

std::shared_ptr<TransferCtx> new_incoming_file(IncomingFileParams p) {
  IncomingFileKind k;
  k.display_name = std::move(p.display_name);
  k.final_name = std::move(p.final_name);
  k.partial_path = std::move(p.partial_path);
  k.final_path = std::move(p.final_path);
  k.manifest_path = std::move(p.manifest_path);
  k.parent_task_id = std::move(p.parent_task_id);
  k.peer_device_id = std::move(p.peer_device_id);
  k.manifest = std::move(p.manifest);
  k.progress_tx = std::move(p.progress_tx);
  // A resumed file starts at the bytes its manifest already has; without that number it starts at
  // 0.
  k.bytes_done = std::make_shared<std::atomic<std::uint64_t>>(p.manifest_bytes_done.value_or(0));
  k.last_progress_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  k.watchdog_fired = std::make_shared<std::atomic<bool>>(false);
  k.slot_deaths = std::make_shared<SlotDeaths>();
  return std::make_shared<TransferCtx>(std::move(p.task_id), std::move(p.message_id), std::move(p.session_id),
                                       p.cancel ? std::move(*p.cancel) : make_cancel_token(), std::move(k));
}

// ---------------------------------------------------------------------------------------------

TransferState load_state(const TransferCtx& ctx) { return ctx.state.load(); }

std::expected<void, TransferState> compare_and_set_state(TransferCtx& ctx, const TransferState& expected,
                                                         const TransferState& next) {
  return ctx.state.compare_and_set(expected, next);
}

bool try_pause_local(TransferCtx& ctx, PauseReason reason) {
  return ctx.state.try_pause(TransferState::Variant::PausedLocal, reason);
}

bool try_pause_peer(TransferCtx& ctx, PauseReason reason) {
  return ctx.state.try_pause(TransferState::Variant::PausedPeer, reason);
}

bool try_pause_network_unstable(TransferCtx& ctx, PauseReason reason) {
  return ctx.state.try_pause(TransferState::Variant::PausedNetworkUnstable, reason);
}

bool try_resume(TransferCtx& ctx) { return ctx.state.try_resume(); }

// Fires the `ended` token of an incoming file and does nothing for other kinds. Both terminal
// functions call it only after winning the transition, so the token never fires for a refused
// attempt.
void mark_file_ended(const TransferCtx& ctx) {
  if (const IncomingFileKind* file = ctx.incoming_file()) file->ended.cancel();
}

// Ends the transfer unless it is paused or already terminal. Only the call that made the
// transition gets true, so follow-up work that must happen once can hang on the result. A refusal
// because of a pause is logged; one because the transfer had already ended is silent.
bool enter_terminal(TransferCtx& ctx, TerminalKind kind) {
  const auto attempt = ctx.state.enter_terminal(kind, false);
  if (attempt.entered) mark_file_ended(ctx);
  if (!attempt.entered && attempt.found.is_paused()) {
    transfer_ctx_log()->debug(
        "enter_terminal refused: caller would clobber paused state — use enter_terminal_override_paused if this "
        "is a legit force state={} target_reason={} task_id={}",
        attempt.found, kind, ctx.task_id);
  }
  return attempt.entered;
}

// Ends paused transfers as well; an existing terminal kind is still kept.
bool enter_terminal_override_paused(TransferCtx& ctx, TerminalKind kind) {
  const bool entered = ctx.state.enter_terminal(kind, true).entered;
  if (entered) mark_file_ended(ctx);
  return entered;
}

std::string paused_state_text(std::string_view variant, std::uint64_t since_ms, std::string_view reason) {
  return fmt::format("{} {{ since: {}, reason: {} }}", variant, since_ms, reason);
}

std::string terminal_state_text(std::string_view kind) { return fmt::format("Terminal({})", kind); }

// Several kinds share a status: a dropped session and both timeouts become Interrupted, so the
// exact cause cannot be recovered from the message status. A value outside the enum falls through
// to Failed.
core::MessageStatus terminal_kind_status(TerminalKind kind) {
  using core::MessageStatus;
  switch (kind) {
    case TerminalKind::Completed:
      return MessageStatus::Completed;
    case TerminalKind::CancelledByLocal:
      return MessageStatus::Cancelled;
    case TerminalKind::CancelledByPeer:
      return MessageStatus::CancelledByPeer;
    case TerminalKind::Rejected:
      return MessageStatus::Rejected;
    case TerminalKind::Failed:
      return MessageStatus::Failed;
    case TerminalKind::SessionDropped:
    case TerminalKind::PauseTimeout:
    case TerminalKind::NetworkUnstableTimeout:
      return MessageStatus::Interrupted;
  }
  return MessageStatus::Failed;
}

}  // namespace vantorile::service
