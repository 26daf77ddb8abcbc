/*
 * Checks the state machine of a transfer context: which changes each state accepts, what a refusal
 * says, how a state packs into one tag, and who wins when threads race. The main table test drives
 * a new context into a start state with ctx_in, applies one operation with run and compares the
 * result with expected text, while target_of supplies the target named in a refusal. Raw since,
 * reason and tag values are checked beside the decoded state, so a stale field is noticed too.
 * Further tests cover the context constructors and the sliding window that counts slot deaths.
 */
#include "service/transfer/transfer_ctx.hpp"

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace vantorile::service {
namespace {

using V = TransferState::Variant;
using namespace std::chrono_literals;

// Builds a one-file transfer of 10 bytes without a folder, where only the task id varies. The
// context starts in Pending, which ctx_in relies on for its first step.
std::shared_ptr<TransferCtx> outgoing_ctx(std::string task_id = "task_1") {
  return new_outgoing(std::move(task_id), "msg_1", "sess_1", "/data/report.pdf", "report.pdf", std::nullopt, 10);
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not matched again. The pattern must not be empty, because an empty one is found at every
// position and the loop would not end.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Every operation from every state.

enum class Start { Pending, Active, PausedLocal, PausedPeer, PausedNetworkUnstable, Terminal };
// Override is the forced terminal change, which a paused state accepts; EnterTerminal is the
// ordinary one, which a paused state refuses.
enum class Op { CasPendingToActive, PauseLocal, PausePeer, PauseNetworkUnstable, Resume, EnterTerminal, Override };

// Reaches the start state through the real operations instead of writing fields, so pause time and
// reason are set as in normal use. Every state except Pending is reached by way of Active, since
// pauses are accepted from Active alone. The checks are EXPECT because ASSERT needs a function
// returning void.
std::shared_ptr<TransferCtx> ctx_in(Start start) {
  auto ctx = outgoing_ctx();
  if (start == Start::Pending) return ctx;
  EXPECT_TRUE(compare_and_set_state(*ctx, TransferState::pending(), TransferState::active()).has_value());
  switch (start) {
    case Start::PausedLocal:
      EXPECT_TRUE(try_pause_local(*ctx, PauseReason::SystemSleep));
      break;
    case Start::PausedPeer:
      EXPECT_TRUE(try_pause_peer(*ctx, PauseReason::ScreenLocked));
      break;
    case Start::PausedNetworkUnstable:
      EXPECT_TRUE(try_pause_network_unstable(*ctx, PauseReason::NetworkUnstable));
      break;
    case Start::Terminal:
      EXPECT_TRUE(enter_terminal(*ctx, TerminalKind::Completed));
      break;
    // Active needs no further step, as the compare-and-set above has already produced it.
    default:
      break;
  }
  return ctx;
}

// What the operation asks for, as a refusal names it.
TransferState target_of(Op op) {
  switch (op) {
    case Op::CasPendingToActive:
    case Op::Resume:
      return TransferState::active();
    case Op::PauseLocal:
      // The pause time of 0 is a filler: a refusal names a paused target by its variant alone, so
      // neither time nor reason shows up in the text.
      return TransferState::paused_local(0, PauseReason::SystemSleep);
    case Op::PausePeer:
      return TransferState::paused_peer(0, PauseReason::ScreenLocked);
    case Op::PauseNetworkUnstable:
      return TransferState::paused_network_unstable(0, PauseReason::NetworkUnstable);
    case Op::EnterTerminal:
      return TransferState::terminal(TerminalKind::Failed);
    case Op::Override:
      return TransferState::terminal(TerminalKind::CancelledByLocal);
  }
  return {};
}

// Applies one operation and returns whether it was accepted. The terminal kinds and pause reasons
// must agree with those in target_of and in the table, otherwise the expected texts no longer
// describe what was run.
bool run(Op op, TransferCtx& ctx) {
  switch (op) {
    case Op::CasPendingToActive: {
      // Read first so that the state handed back by a refusal can be compared with it. This holds
      // only while no other thread touches the context.
      const TransferState before = load_state(ctx);
      auto r = compare_and_set_state(ctx, TransferState::pending(), TransferState::active());
      if (!r) {
        EXPECT_EQ(r.error(), before) << "a refused compare-and-set gives the state found";
      }
      return r.has_value();
    }
    case Op::PauseLocal:
      return try_pause_local(ctx, PauseReason::SystemSleep);
    case Op::PausePeer:
      return try_pause_peer(ctx, PauseReason::ScreenLocked);
    case Op::PauseNetworkUnstable:
      return try_pause_network_unstable(ctx, PauseReason::NetworkUnstable);
    case Op::Resume:
      return try_resume(ctx);
    case Op::EnterTerminal:
      return enter_terminal(ctx, TerminalKind::Failed);
    case Op::Override:
      return enter_terminal_override_paused(ctx, TerminalKind::CancelledByLocal);
  }
  return false;
}

struct TransitionCase {
  Start start;
  Op op;
  // Expected return value of run. When false, the loop also demands that nothing was written and
  // that the refusal text matches.
  bool allowed;
  std::string after;    // state text afterwards; "{since}" stands for the pause time
  std::string refusal;  // display of transition_refused for a refused change
};

// Runs all 42 pairs of start state and operation, each on its own context, so no row depends on an
// earlier one.
TEST(TransferState, EveryOperationFromEveryState) {
  const std::string pl = "PausedLocal { since: {since}, reason: SystemSleep }";
  const std::string pp = "PausedPeer { since: {since}, reason: ScreenLocked }";
  const std::string pn = "PausedNetworkUnstable { since: {since}, reason: NetworkUnstable }";
  const std::string tc = "Terminal(Completed)";
  // The left side carries the full state text with its {since} placeholder, the right side just
  // the target name. For example, refused(pp, "Active") gives "Invalid state transition:
  // PausedPeer { since: {since}, reason: ScreenLocked } -> Active".
  auto refused = [](const std::string& from, const std::string& to) {
    return "Invalid state transition: " + from + " -> " + to;
  };
  // The rows follow four rules: a pause is accepted from Active alone, resume from the three
  // paused states, an ordinary terminal from Pending and Active, and an override from everything
  // but Terminal. Active to Active counts as a refusal, both for the compare-and-set and for
  // resume.
  const std::vector<TransitionCase> cases = {
      {Start::Pending, Op::CasPendingToActive, true, "Active", ""},
      {Start::Pending, Op::PauseLocal, false, "Pending", refused("Pending", "PausedLocal")},
      {Start::Pending, Op::PausePeer, false, "Pending", refused("Pending", "PausedPeer")},
      {Start::Pending, Op::PauseNetworkUnstable, false, "Pending", refused("Pending", "PausedNetworkUnstable")},
      {Start::Pending, Op::Resume, false, "Pending", refused("Pending", "Active")},
      {Start::Pending, Op::EnterTerminal, true, "Terminal(Failed)", ""},
      {Start::Pending, Op::Override, true, "Terminal(CancelledByLocal)", ""},

      {Start::Active, Op::CasPendingToActive, false, "Active", refused("Active", "Active")},
      {Start::Active, Op::PauseLocal, true, pl, ""},
      {Start::Active, Op::PausePeer, true, pp, ""},
      {Start::Active, Op::PauseNetworkUnstable, true, pn, ""},
      {Start::Active, Op::Resume, false, "Active", refused("Active", "Active")},
      {Start::Active, Op::EnterTerminal, true, "Terminal(Failed)", ""},
      {Start::Active, Op::Override, true, "Terminal(CancelledByLocal)", ""},

      {Start::PausedLocal, Op::CasPendingToActive, false, pl, refused(pl, "Active")},
      {Start::PausedLocal, Op::PauseLocal, false, pl, refused(pl, "PausedLocal")},
      {Start::PausedLocal, Op::PausePeer, false, pl, refused(pl, "PausedPeer")},
      {Start::PausedLocal, Op::PauseNetworkUnstable, false, pl, refused(pl, "PausedNetworkUnstable")},
      {Start::PausedLocal, Op::Resume, true, "Active", ""},
      {Start::PausedLocal, Op::EnterTerminal, false, pl, refused(pl, "Terminal(Failed)")},
      {Start::PausedLocal, Op::Override, true, "Terminal(CancelledByLocal)", ""},

      {Start::PausedPeer, Op::CasPendingToActive, false, pp, refused(pp, "Active")},
      {Start::PausedPeer, Op::PauseLocal, false, pp, refused(pp, "PausedLocal")},
      {Start::PausedPeer, Op::PausePeer, false, pp, refused(pp, "PausedPeer")},
      {Start::PausedPeer, Op::PauseNetworkUnstable, false, pp, refused(pp, "PausedNetworkUnstable")},
      {Start::PausedPeer, Op::Resume, true, "Active", ""},
      {Start::PausedPeer, Op::EnterTerminal, false, pp, refused(pp, "Terminal(Failed)")},
      {Start::PausedPeer, Op::Override, true, "Terminal(CancelledByLocal)", ""},

      {Start::PausedNetworkUnstable, Op::CasPendingToActive, false, pn, refused(pn, "Active")},
      {Start::PausedNetworkUnstable, Op::PauseLocal, false, pn, refused(pn, "PausedLocal")},
      {Start::PausedNetworkUnstable, Op::PausePeer, false, pn, refused(pn, "PausedPeer")},
      {Start::PausedNetworkUnstable, Op::PauseNetworkUnstable, false, pn, refused(pn, "PausedNetworkUnstable")},
      {Start::PausedNetworkUnstable, Op::Resume, true, "Active", ""},
      {Start::PausedNetworkUnstable, Op::EnterTerminal, false, pn, refused(pn, "Terminal(Failed)")},
      {Start::PausedNetworkUnstable, Op::Override, true, "Terminal(CancelledByLocal)", ""},

      {Start::Terminal, Op::CasPendingToActive, false, tc, refused(tc, "Active")},
      {Start::Terminal, Op::PauseLocal, false, tc, refused(tc, "PausedLocal")},
      {Start::Terminal, Op::PausePeer, false, tc, refused(tc, "PausedPeer")},
      {Start::Terminal, Op::PauseNetworkUnstable, false, tc, refused(tc, "PausedNetworkUnstable")},
      {Start::Terminal, Op::Resume, false, tc, refused(tc, "Active")},
      {Start::Terminal, Op::EnterTerminal, false, tc, refused(tc, "Terminal(Failed)")},
      {Start::Terminal, Op::Override, false, tc, refused(tc, "Terminal(CancelledByLocal)")},
  };
  // Six start states times seven operations. A new enumerator needs its rows and a new factor
  // here; the check notices a missing row but not one that is listed twice.
  ASSERT_EQ(cases.size(), 6U * 7U);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    auto ctx = ctx_in(c.start);
    // Taken before the operation because a refused change must leave exactly these raw values
    // behind, and because the refusal text quotes the old pause time.
    const std::uint64_t since_before = ctx->state.since();
    const std::uint8_t reason_before = ctx->state.reason();
    const TransferState before = load_state(*ctx);

    EXPECT_EQ(run(c.op, *ctx), c.allowed);

    const TransferState after = load_state(*ctx);
    // A pause accepted from Active gets its time during run, when since_before is still 0, so the
    // new value has to be read back. After a change to Active or Terminal the expected text has no
    // placeholder and the number goes unused.
    const std::string since_text = std::to_string(after.is_paused() ? ctx->state.since() : since_before);
    EXPECT_EQ(state_text(after), replace_all(c.after, "{since}", since_text));
    if (after.is_paused()) {
      // Zero is reserved for "not paused", so a real pause time has to be at least 1.
      EXPECT_GE(after.since_ms, 1U);
      EXPECT_EQ(after.since_ms, ctx->state.since());
    } else {
      EXPECT_EQ(ctx->state.since(), 0U) << "only a paused state keeps a pause time";
    }
    if (!c.allowed) {
      EXPECT_EQ(after, before) << "a refused change writes nothing";
      EXPECT_EQ(ctx->state.since(), since_before);
      EXPECT_EQ(ctx->state.reason(), reason_before);
      // Builds the refusal from the state seen before the call, as a caller reporting the failed
      // change would. The kind is checked apart from the text so that callers can branch on it
      // without parsing.
      const core::CoreError e = transition_refused(before, target_of(c.op));
      EXPECT_TRUE(e.is(core::CoreErrorKind::InvalidStateTransition));
      EXPECT_EQ(e.display(), replace_all(c.refusal, "{since}", std::to_string(since_before)));
    }
  }
}

// The target may also be free text, which is copied into the message as it is, even where it
// matches no state name. The from and to parts stay readable separately from the full display.
TEST(TransferState, RefusalTextsWithFreeTargets) {
  EXPECT_EQ(transition_refused(TransferState::active(), "Pending(retry)").display(),
            "Invalid state transition: Active -> Pending(retry)");
  EXPECT_EQ(transition_refused(TransferState::terminal(TerminalKind::Completed),
                               TransferState::terminal(TerminalKind::CancelledByLocal))
                .display(),
            "Invalid state transition: Terminal(Completed) -> Terminal(CancelledByLocal)");
  const auto e = transition_refused(TransferState::pending(), "Pending(retry)");
  EXPECT_EQ(e.from(), "Pending");
  EXPECT_EQ(e.to(), "Pending(retry)");
}

// Uses a reason that differs from the one ctx_in gives a peer pause, to show that variant and
// reason are stored independently. The recorded time is bracketed by two clock readings, since its
// exact value cannot be known.
TEST(TransferState, PauseRecordsReasonAndTime) {
  auto ctx = ctx_in(Start::Active);
  const std::uint64_t before = now_unix_ms();
  ASSERT_TRUE(try_pause_peer(*ctx, PauseReason::NetworkUnstable));
  const TransferState s = load_state(*ctx);
  EXPECT_EQ(s.variant, V::PausedPeer);
  EXPECT_EQ(s.reason, PauseReason::NetworkUnstable);
  EXPECT_GE(s.since_ms, before);
  EXPECT_LE(s.since_ms, now_unix_ms());
  // The raw numbers behind the decoded state: NetworkUnstable is reason 2 and PausedPeer is tag 3.
  EXPECT_EQ(ctx->state.reason(), 2U);
  EXPECT_EQ(ctx->state.tag(), 3U);
}

// The first terminal kind is final, even against an override. The second half shows that forcing a
// paused context to its end also resets the pause time to 0, so no stale time is left beside a
// terminal tag.
TEST(TransferState, TerminalKindStaysAndOverrideClearsPause) {
  auto ctx = ctx_in(Start::Active);
  ASSERT_TRUE(enter_terminal(*ctx, TerminalKind::Rejected));
  EXPECT_FALSE(enter_terminal(*ctx, TerminalKind::Completed));
  EXPECT_FALSE(enter_terminal_override_paused(*ctx, TerminalKind::Failed));
  EXPECT_EQ(load_state(*ctx), TransferState::terminal(TerminalKind::Rejected));
  // The kind sits above the three variant bits: Rejected is kind 3 and Terminal is variant 4, so
  // the tag is 3 * 8 + 4 = 28.
  EXPECT_EQ(ctx->state.tag(), 3 * 8 + 4);

  auto paused = ctx_in(Start::PausedLocal);
  ASSERT_GE(paused->state.since(), 1U);
  ASSERT_TRUE(enter_terminal_override_paused(*paused, TerminalKind::CancelledByLocal));
  EXPECT_EQ(load_state(*paused), TransferState::terminal(TerminalKind::CancelledByLocal));
  EXPECT_EQ(paused->state.since(), 0U);
}

// The capture must exist before the refused call, or the line would be missed. The boolean result
// alone does not tell the caller that a pause was in the way, so the log line has to name the
// wanted kind and the state found.
TEST(TransferState, RefusedTerminalOfPausedIsLoggedAtDebug) {
  test::LogCapture logs;
  auto ctx = ctx_in(Start::PausedLocal);
  EXPECT_FALSE(enter_terminal(*ctx, TerminalKind::Failed));
  EXPECT_EQ(logs.count("enter_terminal refused: caller would clobber paused state — use "
                       "enter_terminal_override_paused if this is a legit force"),
            1U);
  EXPECT_TRUE(logs.contains("[debug] [vantorile_service::transfer_ctx]"));
  EXPECT_TRUE(logs.contains("target_reason=Failed"));
  EXPECT_TRUE(logs.contains("state=PausedLocal { since: "));

  // A terminal context refuses without a line.
  auto done = ctx_in(Start::Terminal);
  EXPECT_FALSE(enter_terminal(*done, TerminalKind::Failed));
  // Counts by the common prefix, so a line with any other ending would also raise the number above
  // the one from the paused context.
  EXPECT_EQ(logs.count("enter_terminal refused"), 1U);
}

// The low three bits of the tag hold the variant and the upper five the terminal kind. Failed is
// kind 5, giving 5 * 8 + 4 = 44. PausedNetworkUnstable is variant 5, after Terminal at 4, so the
// paused variants are not one contiguous range.
TEST(TransferState, EncodeAndDecodeThePackedTag) {
  struct EncodeCase {
    TransferState state;
    std::uint8_t tag;
  };
  const std::vector<EncodeCase> encode = {
      {TransferState::pending(), 0},
      {TransferState::active(), 1},
      {TransferState::paused_local(5, PauseReason::ScreenLocked), 2},
      {TransferState::paused_peer(5, PauseReason::ScreenLocked), 3},
      {TransferState::paused_network_unstable(5, PauseReason::NetworkUnstable), 5},
      {TransferState::terminal(TerminalKind::Completed), 4},
      {TransferState::terminal(TerminalKind::CancelledByLocal), 12},
      {TransferState::terminal(TerminalKind::CancelledByPeer), 20},
      {TransferState::terminal(TerminalKind::Rejected), 28},
      {TransferState::terminal(TerminalKind::SessionDropped), 36},
      {TransferState::terminal(TerminalKind::Failed), 44},
      {TransferState::terminal(TerminalKind::PauseTimeout), 52},
      {TransferState::terminal(TerminalKind::NetworkUnstableTimeout), 60},
  };
  for (const auto& c : encode) {
    EXPECT_EQ(encode_state_tag(c.state), c.tag) << state_text(c.state);
    // Decoding needs the time and reason as well, because the tag of a paused state carries
    // neither. Passing them back must give an equal state for every row.
    EXPECT_EQ(decode_state(c.tag, c.state.since_ms, static_cast<std::uint8_t>(c.state.reason)), c.state);
  }

  struct DecodeCase {
    std::uint8_t tag;
    std::uint64_t since;
    std::uint8_t reason;
    std::string text;
  };
  // Inputs that encoding would not produce still decode to something definite. A paused tag with
  // time 0 reads as Active, an unknown reason as ScreenLocked, and an unknown kind as Failed: 64 +
  // 4 is kind 8, one past the last known kind 7. In the final row, 8 has variant bits 0, so it is
  // Pending and its kind bits are ignored.
  const std::vector<DecodeCase> decode = {
      {2, 0, 1, "Active"},  // a paused tag without a pause time
      {3, 0, 0, "Active"},
      {5, 0, 2, "Active"},
      {2, 7, 1, "PausedLocal { since: 7, reason: SystemSleep }"},
      {3, 7, 2, "PausedPeer { since: 7, reason: NetworkUnstable }"},
      {5, 7, 0, "PausedNetworkUnstable { since: 7, reason: ScreenLocked }"},
      {2, 7, 200, "PausedLocal { since: 7, reason: ScreenLocked }"},  // unknown reason number
      {64 + 4, 0, 0, "Terminal(Failed)"},                             // kind 8
      {248 + 4, 0, 0, "Terminal(Failed)"},                            // kind 31
      {8, 0, 0, "Pending"},
  };
  for (const auto& c : decode) {
    // The tag is widened to int because a std::uint8_t would be streamed as a character and make
    // the failure message unreadable.
    EXPECT_EQ(state_text(decode_state(c.tag, c.since, c.reason)), c.text) << int{c.tag};
  }
}

// Variants 6 and 7 are the two values of the three-bit field without a meaning. Unlike an unknown
// kind or reason they have no fallback. The second input, 7 + 8 = 15, shows that kind bits do not
// hide an unused variant.
TEST(TransferStateDeathTest, UnusedTagBitsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(decode_state(6, 0, 0), "3-bit tag field exhausted");
  EXPECT_DEATH(decode_state(7 + 8, 0, 0), "3-bit tag field exhausted");
}

TEST(TransferState, PrintedForms) {
  EXPECT_EQ(fmt::format("{}", TransferState::terminal(TerminalKind::CancelledByLocal)), "Terminal(CancelledByLocal)");
  EXPECT_EQ(fmt::format("{}", TerminalKind::NetworkUnstableTimeout), "NetworkUnstableTimeout");
  EXPECT_EQ(fmt::format("{}", TransferState::pending()), "Pending");
  EXPECT_EQ(pause_reason_name(PauseReason::ScreenLocked), "ScreenLocked");
  EXPECT_EQ(pause_reason_name(PauseReason::SystemSleep), "SystemSleep");
  EXPECT_EQ(pause_reason_name(PauseReason::NetworkUnstable), "NetworkUnstable");
}

// Wire texts are a separate, lower-case spelling from the names printed in state texts. Each
// reason must survive the round trip, while unrecognised text falls back to ScreenLocked. Matching
// is case-sensitive, so "System_Sleep" counts as unrecognised.
TEST(PauseReasonWire, TextsAndUnknownText) {
  EXPECT_EQ(core::pause_reason_wire(PauseReason::ScreenLocked), "screen_locked");
  EXPECT_EQ(core::pause_reason_wire(PauseReason::SystemSleep), "system_sleep");
  EXPECT_EQ(core::pause_reason_wire(PauseReason::NetworkUnstable), "network_unstable");
  for (auto r : {PauseReason::ScreenLocked, PauseReason::SystemSleep, PauseReason::NetworkUnstable}) {
    EXPECT_EQ(core::pause_reason_from_wire(core::pause_reason_wire(r)), r);
  }
  EXPECT_EQ(core::pause_reason_from_wire("hibernate"), PauseReason::ScreenLocked);
  EXPECT_EQ(core::pause_reason_from_wire("System_Sleep"), PauseReason::ScreenLocked);
}

// ---------------------------------------------------------------------------------------------
// Races on one context.

TEST(TransferState, ConcurrentTerminalsAndPausesHaveOneWinner) {
  constexpr int kThreads = 8;
  // One distinct kind per thread, so the final state reveals which thread's change was kept.
  const TerminalKind kinds[kThreads] = {TerminalKind::Completed,       TerminalKind::CancelledByLocal,
                                        TerminalKind::CancelledByPeer, TerminalKind::Rejected,
                                        TerminalKind::SessionDropped,  TerminalKind::Failed,
                                        TerminalKind::PauseTimeout,    TerminalKind::NetworkUnstableTimeout};
  // Repeated with a new context each time, because one round may happen to run its threads one
  // after another and exercise no race.
  for (int round = 0; round < 100; ++round) {
    auto ctx = ctx_in(Start::Active);
    // Used twice by each thread. The first wait releases the pauses together; the second holds
    // back the overrides until every pause attempt has finished. Without that second wait an early
    // override could end the transfer before anyone paused it, and the count of pauses could be 0.
    std::barrier start(kThreads);
    std::atomic<int> paused{0};
    std::atomic<int> ended{0};
    std::atomic<int> winner{-1};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // The first thread to succeed moves Active to PausedPeer, and the other seven then find a
        // paused state and are refused.
        if (try_pause_peer(*ctx, PauseReason::ScreenLocked)) paused.fetch_add(1);
        start.arrive_and_wait();
        if (enter_terminal_override_paused(*ctx, kinds[t])) {
          ended.fetch_add(1);
          winner.store(t);
        }
      });
    }
    // Destroying the jthreads joins them, so the counters are final when read and no thread still
    // refers to the locals of this round.
    threads.clear();
    EXPECT_EQ(paused.load(), 1);
    // Has to be ASSERT: without a winner the index would still be -1 and the next line would read
    // outside the array.
    ASSERT_EQ(ended.load(), 1);
    EXPECT_EQ(load_state(*ctx), TransferState::terminal(kinds[winner.load()]));
  }
}

// ---------------------------------------------------------------------------------------------
// Constructors.

TEST(TransferCtx, NewOutgoingIsPendingWithAFreshToken) {
  // Two contexts are needed to show that each gets its own cancel token: cancelling the first must
  // leave the second untouched.
  auto a = outgoing_ctx("task_a");
  auto b = outgoing_ctx("task_b");
  EXPECT_EQ(load_state(*a), TransferState::pending());
  EXPECT_EQ(a->state.since(), 0U);
  EXPECT_EQ(a->state.reason(), 0U);
  EXPECT_FALSE(a->cancel == b->cancel);
  EXPECT_FALSE(a->is_cancelled());
  a->cancel.cancel();
  EXPECT_TRUE(a->is_cancelled());
  EXPECT_FALSE(b->is_cancelled());
  ASSERT_NE(a->outgoing(), nullptr);
  EXPECT_EQ(a->outgoing()->name, "report.pdf");
  EXPECT_EQ(a->outgoing()->size, 10U);
  EXPECT_FALSE(a->outgoing()->folder.has_value());
  EXPECT_TRUE(a->counts_for_admission());

  // Read before the FolderProgress is built, since its start time is set on construction and is
  // compared with this value below.
  const std::uint64_t before = now_unix_ms();
  OutgoingFolder folder{"Photos", {{"task_c1", "a/b.jpg", 3, 4}}, std::make_shared<FolderProgress>(2)};
  auto f = new_outgoing("task_f", "msg_f", "sess_1", "/data/Photos", "Photos", std::move(folder), 3);
  // The reference stays valid because f keeps the folder, and with it the shared progress, alive
  // to the end of the test.
  const auto& progress = *f->outgoing()->folder->progress;
  EXPECT_GE(progress.started_at_ms, before);
  EXPECT_EQ(progress.total_folders, 2U);
  EXPECT_EQ(progress.finished_at_ms.load(), 0U);
  EXPECT_EQ(progress.bytes_succeeded.load() + progress.bytes_transferred.load(), 0U);
  EXPECT_EQ(progress.succeeded_files.load() + progress.failed_files.load() + progress.succeeded_folders.load() +
                progress.failed_folders.load(),
            0U);
  EXPECT_EQ(f->outgoing()->folder->files.size(), 1U);
}

// A received folder skips Pending and adopts the token it is given instead of making one, so
// whoever holds that token can cancel it. The total of 3 files is derived from the number of child
// ids passed in.
TEST(TransferCtx, NewIncomingFolderIsActive) {
  auto token = make_cancel_token();
  auto ctx = new_incoming("task_f", "msg_f", "sess_1", "Photos (1)", "/recv/Photos (1)", 900,
                          {"task_c1", "task_c2", "task_c3"}, 2, token);
  EXPECT_EQ(load_state(*ctx), TransferState::active());
  EXPECT_TRUE(ctx->cancel == token);
  auto* folder = ctx->incoming_folder();
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->total_files, 3U);
  EXPECT_EQ(folder->total_folders, 2U);
  EXPECT_EQ(folder->total_bytes, 900U);
  EXPECT_EQ(folder->finished_at_ms.load(), 0U);
  EXPECT_GT(folder->started_at_ms, 0U);
  {
    std::lock_guard lock(folder->last_progress_mutex);
    // The last-progress mark starts at least a second in the past, which makes the first report
    // due at once. The upper bound of 2 s leaves room for a slow test run. The mark is read under
    // its mutex.
    const auto age = std::chrono::steady_clock::now() - folder->last_progress_at;
    EXPECT_GE(age, 1s);
    EXPECT_LT(age, 2s);
  }
  // The first report is never held back; later ones at most every 50 ms.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(folder->progress_report_due(t0));
  // A refused report must not move the mark. If this call at 49 ms did, the next one at 50 ms
  // would be just 1 ms later and would be refused as well.
  EXPECT_FALSE(folder->progress_report_due(t0 + 49ms));
  EXPECT_TRUE(folder->progress_report_due(t0 + 50ms));
  EXPECT_TRUE(ctx->counts_for_admission());
}

// The same parameters are passed several times with one field changed, so differences between the
// contexts come from that field alone. An absent manifest sum starts the byte counter at 0; a
// known sum of 4096 is where a resumed file continues.
TEST(TransferCtx, NewIncomingFileCountersAndSharedDeathList) {
  IncomingFileParams p;
  p.task_id = "task_c1";
  p.message_id = "msg_f";
  p.session_id = "sess_1";
  p.parent_task_id = "task_f";
  p.display_name = "a/b.jpg";
  p.final_name = "b.jpg";
  p.partial_path = "/recv/Photos/a/b.jpg.downloading";
  p.final_path = "/recv/Photos/a/b.jpg";
  p.manifest_path = "/recv/Photos/a/b.jpg.downloading.manifest";
  p.manifest_bytes_done = std::nullopt;  // the manifest cannot be summed
  auto unsummed = new_incoming_file(p);
  p.manifest_bytes_done = 4096;
  auto resumed = new_incoming_file(p);

  EXPECT_EQ(load_state(*unsummed), TransferState::active());
  const auto* f = unsummed->incoming_file();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->bytes_done->load(), 0U);
  EXPECT_EQ(f->last_progress_ms->load(), 0U);
  EXPECT_FALSE(f->watchdog_fired->load());
  EXPECT_EQ(resumed->incoming_file()->bytes_done->load(), 4096U);
  EXPECT_FALSE(unsummed->counts_for_admission()) << "a folder's file counts through the folder";
  EXPECT_FALSE(unsummed->is_cancelled());

  // Whatever receive context a slot builds from this one shares the same list of deaths.
  ASSERT_NE(f->slot_deaths, nullptr);
  // The list belongs to one file context. Sharing it between files would add unrelated deaths
  // together and reach a quorum too early.
  EXPECT_NE(f->slot_deaths, resumed->incoming_file()->slot_deaths);
  std::shared_ptr<SlotDeaths> slot_a = unsummed->incoming_file()->slot_deaths;
  std::shared_ptr<SlotDeaths> slot_b = unsummed->incoming_file()->slot_deaths;
  const auto t0 = SlotDeaths::Clock::now();
  // Two separate holders record into the list, so the second must get 2 back; a copied list would
  // return 1.
  EXPECT_EQ(slot_a->record(t0), 1U);
  EXPECT_EQ(slot_b->record(t0 + 100ms), 2U);
  EXPECT_EQ(f->slot_deaths->count(), 2U);

  // Without a parent folder nothing else stands for this file in admission, so it counts by
  // itself.
  p.parent_task_id.reset();
  EXPECT_TRUE(new_incoming_file(p)->counts_for_admission());
}

TEST(TransferCtx, TaskIds) {
  const std::string a = new_task_id();
  // With a start position of 0, rfind tests the prefix alone: it can match nowhere but at the
  // beginning.
  EXPECT_EQ(a.rfind("task_", 0), 0U);
  EXPECT_EQ(a.size(), 5U + 36U);
  EXPECT_NE(a, new_task_id());
}

// ---------------------------------------------------------------------------------------------
// Slot deaths.

TEST(SlotDeaths, FiveWithinFiveSecondsIsAQuorum) {
  SlotDeaths deaths;
  // Placed 10 s ahead so that going back one 5 s window stays clear of the clock's origin, a case
  // with its own test below.
  const auto t0 = SlotDeaths::Clock::now() + 10s;
  // Each count includes the death being recorded. At 5001 ms the cutoff is 1 ms, so the entry at 0
  // ms drops out and the new one replaces it: still 6. At 20000 ms the cutoff is 15000 ms and just
  // the new entry is left.
  const std::vector<std::pair<std::chrono::milliseconds, std::size_t>> steps = {
      {0ms, 1},     {1000ms, 2}, {2000ms, 3}, {3000ms, 4}, {4000ms, 5},  // within 5 s of the first: the quorum
      {5000ms, 6},   // the first is exactly at the cutoff and still counts
      {5001ms, 6},   // now the first is older than the window
      {20000ms, 1},  // everything before has aged out
  };
  for (const auto& [offset, expected] : steps) {
    const std::size_t n = deaths.record(t0 + offset);
    EXPECT_EQ(n, expected) << offset.count();
    EXPECT_EQ(SlotDeaths::is_quorum(n), n >= 5);
  }
}

// At 1 s and 2 s on the clock, subtracting the 5 s window would lead before its origin. The cutoff
// then becomes the current time, so the entry at 1 s is dropped when 2 s is recorded, and a second
// entry at 2 s brings the count to 2.
TEST(SlotDeaths, ClockThatCannotGoBackAWindow) {
  SlotDeaths deaths;
  const SlotDeaths::Clock::time_point early{std::chrono::seconds(1)};
  EXPECT_EQ(deaths.record(early), 1U);
  EXPECT_EQ(deaths.record(early + 1s), 1U) << "the cutoff is now itself";
  EXPECT_EQ(deaths.record(early + 1s), 2U) << "an entry equal to the cutoff stays";
}

TEST(SlotDeaths, ConcurrentDeathsOfSiblingSlotsAreEachCounted) {
  constexpr int kSlots = 5;
  auto deaths = std::make_shared<SlotDeaths>();
  std::barrier start(kSlots);
  // Sized in advance so that each thread writes its own element; growing the vector from the
  // threads would need a lock.
  std::vector<std::size_t> seen(kSlots);
  std::vector<std::jthread> slots;
  for (int i = 0; i < kSlots; ++i) {
    slots.emplace_back([&, i, list = deaths] {
      start.arrive_and_wait();
      seen[i] = list->record();
    });
  }
  slots.clear();
  // Five distinct results from 1 to 5 prove that adding a death and counting are one step. If two
  // threads could add before either counted, both might see the same number and one value would be
  // missing. It assumes all five deaths fall inside the window.
  EXPECT_EQ(std::set<std::size_t>(seen.begin(), seen.end()), (std::set<std::size_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(deaths->count(), 5U);
}

// These helpers take plain names and a number instead of a state, and insert them unchanged. A
// time of 1 is printed without padding.
TEST(TransferStateText, TransferStateTexts) {
  EXPECT_EQ(paused_state_text("PausedLocal", 1700000000000, "ScreenLocked"),
            "PausedLocal { since: 1700000000000, reason: ScreenLocked }");
  EXPECT_EQ(paused_state_text("PausedNetworkUnstable", 1, "NetworkUnstable"),
            "PausedNetworkUnstable { since: 1, reason: NetworkUnstable }");
  EXPECT_EQ(terminal_state_text("CancelledByLocal"), "Terminal(CancelledByLocal)");
  EXPECT_EQ(terminal_state_text("NetworkUnstableTimeout"), "Terminal(NetworkUnstableTimeout)");
}

}  // namespace
}  // namespace vantorile::service
