// The dispatcher's round trip, call to answer, as the transports see it: `log_diag` answered on
// the calling thread, and `power_status` (over a keeper that only counts) answered from a
// runtime task. Prints the median and the 99th percentile of each.
//
// Then the conversation reads of the window over a real service holding 100 000 encrypted
// messages with one peer and 1 000 conversations: each figure through the dispatcher (argument
// taking, blocking pool, record writing) beside the same store call alone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "apps/desktop/commands/dispatch.hpp"
#include "apps/desktop/platform_defaults.hpp"
#include "core/base/log.hpp"
#include "core/db/database.hpp"
#include "core/identity/identity.hpp"
#include "service/app/app_service.hpp"

namespace {

using namespace vantorile::desktop::commands;
using Clock = std::chrono::steady_clock;

// Every measurement makes 21 000 calls; the first 1 000 are checked for errors but not timed into
// the result.
constexpr int kWarmup = 1'000;
constexpr int kCalls = 20'000;

class CountingKeeper : public KeepAwake {
 public:
  std::uint64_t acquire(std::string_view) override { return ++count_; }
  // The count stops at 0, because an unsigned decrement from there would wrap round to the largest
  // value.
  std::uint64_t release() override { return count_ ? --count_ : 0; }
  std::uint64_t active_count() const override { return count_; }
  bool is_held() const override { return count_ > 0; }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Microseconds of each round trip.
std::vector<double> measure(State& state, const char* name, const nlohmann::json& args) {
  std::vector<double> us;
  us.reserve(kCalls);
  bool failed = false;
  for (int i = 0; i < kWarmup + kCalls; ++i) {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    dispatch_text(name, args, state, [&](TextAnswer a) {
      // Set before the release store, so the acquire wait below makes it visible here even when
      // the answer came on a runtime thread. One error in any call is enough to raise it.
      failed |= !a;
      done.store(true, std::memory_order_release);
      done.notify_one();
    });
    done.wait(false, std::memory_order_acquire);
    const auto end = Clock::now();
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  // An error is only reported; the times are still returned and printed, so look at stderr before
  // using the figures.
  if (failed) std::fprintf(stderr, "%s answered an error\n", name);
  return us;
}

void print(const char* label, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  // measure gives 20 000 figures, so size() - 1 can't wrap. The median is at index 9999 (from
  // 9999.5) and p99 at 19799 (from 19799.01).
  const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-34s calls=%d  median=%.2f us  p99=%.2f us\n", label, kCalls, at(0.5), at(0.99));
}

namespace core = vantorile::core;
namespace service = vantorile::service;

constexpr int kMessages = 100'000;
constexpr int kConversations = 1'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sortable local times, a second apart.
std::string created_at(int i) {
  // Fields have a fixed width, so text order is time order. Months count 28 days, which keeps each
  // date valid. The last message, 99 999, is one day, 3 hours, 46 minutes and 39 seconds in:
  // 2024-01-02T03:46:39.
  return fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}.000+08:00", 1 + i / (28 * 86400), 1 + i / 86400 % 28,
                     i / 3600 % 24, i / 60 % 60, i % 60);
}

// One conversation with the peer holding every message (the oldest alone says "the very first"),
// read up to the middle, and the other conversations with one preview each.
core::VoidResult fill(const core::Database& db) {
  auto conn = db.get_conn();
  if (!conn) return core::fail(conn.error());
  // One transaction covers all 101 000 inserts; a commit for each row would make the fill far
  // slower.
  return (*conn)->transaction([&](core::SqlConnection& tx) -> core::VoidResult {
    auto sessions = tx.prepare(
        "INSERT INTO sessions (id, peer_device_id, last_message_at, last_message_preview, last_read_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!sessions) return core::fail(sessions.error());
    for (int i = 0; i < kConversations; ++i) {
      // SQLite takes new bindings only on a statement that has been reset since it last ran.
      sessions->reset();
      // Conversation 0 is "s" with "peer", which the reads below ask for. Its last message is the
      // newest of all: the others end at 999 * 7 = 6 993 seconds at the latest, and they get no
      // message rows.
      const bool main = i == 0;
      auto r = sessions
                   ->bind_all(main ? std::string("s") : fmt::format("s_{:04}", i),
                              main ? std::string("peer") : fmt::format("peer_{:04}", i),
                              created_at(main ? kMessages - 1 : i * 7), std::string("preview text"),
                              created_at(kMessages / 2))
                   .execute();
      if (!r) return core::fail(r.error());
    }
    auto ins = tx.prepare(
        "INSERT INTO messages (id, session_id, type, payload_json, status, created_at, direction) "
        "VALUES (?1, 's', 'text', ?2, 'completed', ?3, ?4)");
    if (!ins) return core::fail(ins.error());
    for (int i = 0; i < kMessages; ++i) {
      // In the fmt text the doubled braces stand for single ones, so row 7 holds {"text":"message
      // number 7 with some words in it"}. The first row is a plain string and needs no doubling.
      // The searches below rely on both wordings.
      auto payload = db.encrypt(i == 0 ? std::string(R"({"text":"the very first"})")
                                       : fmt::format(R"({{"text":"message number {} with some words in it"}})", i));
      if (!payload) return core::fail(payload.error());
      ins->reset();
      // Even rows are outgoing and odd ones incoming, so half the messages after the read mark
      // come from the peer.
      auto r = ins->bind_all(fmt::format("msg_{:06}", i), *payload, created_at(i), i % 2 ? "incoming" : "outgoing")
                   .execute();
      if (!r) return core::fail(r.error());
    }
    return {};
  });
}

// Median milliseconds of `runs` calls of `fn`.
double median_ms(int runs, const std::function<bool()>& fn, bool& failed) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    // The flag is only raised here and never cleared, so one wrong run marks the whole figure; the
    // caller starts it at false.
    failed |= !fn();
    ms.push_back(ms_since(start));
  }
  std::sort(ms.begin(), ms.end());
  // Needs at least one run. With the odd counts used below this is the true middle: index 10 of
  // 21, or 2 of 5.
  return ms[ms.size() / 2];
}

// The answer's element count through the dispatcher, or -1 on an error.
long long dispatched(State& state, const char* name, const nlohmann::json& args) {
  std::atomic<bool> done{false};
  long long count = -1;
  dispatch(name, args, state, [&](Answer a) {
    // An error and an answer that is no array both leave -1, which no expected row count equals.
    if (a && a->is_array()) count = static_cast<long long>(a->size());
    done.store(true, std::memory_order_release);
    done.notify_one();
  });
  done.wait(false, std::memory_order_acquire);
  return count;
}

// One line of the report: the same read given twice, as a command with JSON arguments and as a
// direct store call. Both must ask for the same rows, or the difference between the two times no
// longer shows what the dispatcher adds.
struct Read {
  std::string label;
  const char* command;
  nlohmann::json args;
  long long want;                         // rows the answer must hold
  std::function<long long()> store_only;  // the same read on the store, its row count
  int runs;
};

int conversation_reads(asio::io_context& io) {
  // mkdtemp replaces the six X in place, so the template is a string that can be written to, and
  // afterwards it holds the real path.
  std::string templ = (std::filesystem::temp_directory_path() / "vantorile-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp failed\n");
    return 1;
  }
  const std::filesystem::path dir = templ;
  int rc = 0;
  {
    // The inner scope lets go of the service, the state and the reads before the directory they
    // work in is removed.
    service::AppServiceConfig config;
    config.data_dir = dir;
    config.device_name = "bench";
    config.receive_dir = dir / "received";
    auto preset = core::make_identity_preset("bench", "device_bench");
    // When no preset could be made the config goes on without one, and create decides whether the
    // service starts.
    if (preset) config.identity_preset = std::move(*preset);
    config.machine_id = [] { return std::optional<std::string>(); };
    config.blocking_threads = 2;
    vantorile::desktop::fill_platform_defaults(config);
    auto made = service::AppService::create(std::move(config), io.get_executor());
    if (!made) {
      std::fprintf(stderr, "service: %s\n", made.error().display().c_str());
      return 1;
    }
    service::AppServicePtr svc = *made;
    // Refers to the store owned by the service. The reads below capture this reference, so svc has
    // to outlive them.
    const core::Database& db = *svc->store();
    auto start = Clock::now();
    if (auto filled = fill(db); !filled) {
      std::fprintf(stderr, "fill: %s\n", filled.error().display().c_str());
      return 1;
    }
    std::printf("\nfill %d encrypted messages, %d conversations: %.1f ms\n", kMessages, kConversations,
                ms_since(start));

    State state;
    state.service = svc;
    state.runtime = io.get_executor();
    // Turns a failed store call into -1, so it counts as a wrong answer just as it does in
    // dispatched.
    auto rows = [](const auto& r) { return r ? static_cast<long long>(r->size()) : -1LL; };
    std::vector<Read> reads;
    // 99 970 is the last offset that still has a full page: 99 970 + 30 = 100 000. A greater one
    // would return fewer than the 30 rows wanted.
    for (const std::uint32_t offset : {0u, 5'000u, 50'000u, 99'970u}) {
      reads.push_back({fmt::format("by-device page of 30 at {}", offset),
                       "list_messages_by_device",
                       {{"deviceId", "peer"}, {"limit", 30}, {"offset", offset}},
                       30,
                       [&db, rows, offset] { return rows(db.list_messages_by_device("peer", 30, offset)); },
                       21});
    }
    // The stored text has "words" in lower case, so the 20 rows come only if the search ignores
    // case.
    reads.push_back({"search hitting the newest (20)",
                     "search_messages",
                     {{"query", "WORDS"}, {"limit", 20}},
                     20,
                     [&db, rows] { return rows(db.search_messages("WORDS", 20)); },
                     21});
    // Only message 0 holds this text, so one row is right although the limit allows 20.
    reads.push_back({"search: only the oldest",
                     "search_messages",
                     {{"query", "the very first"}, {"limit", 20}},
                     1,
                     [&db, rows] { return rows(db.search_messages("the very first", 20)); },
                     5});
    // Finding nothing counts as 0 and an error as -1, so a failing search can't pass as an empty
    // one.
    reads.push_back({"search: nothing",
                     "search_messages",
                     {{"query", "no such words"}, {"limit", 20}},
                     0,
                     [&db, rows] { return rows(db.search_messages("no such words", 20)); },
                     5});
    // The answer has a row for each conversation with unread messages, not for each message. Only
    // "s" has message rows, and its read mark is at message 50 000, so one row is right.
    reads.push_back({"list_unread", "list_unread", nlohmann::json::object(), 1,
                     [&db] {
                       auto r = db.unread_counts();
                       return r ? static_cast<long long>(r->size()) : -1LL;
                     },
                     21});
    reads.push_back({fmt::format("list_sessions ({})", kConversations), "list_sessions", nlohmann::json::object(),
                     kConversations, [&db, rows] { return rows(db.list_sessions()); }, 21});

    std::printf("%-36s %14s %14s\n", "median of runs", "dispatch ms", "store ms");
    for (const auto& r : reads) {
      // Shared by both measurements: a wrong count on either side marks the line. The remaining
      // reads still run, and the exit code becomes 1.
      bool failed = false;
      const double via_dispatch = median_ms(
          r.runs, [&] { return dispatched(state, r.command, r.args) == r.want; }, failed);
      const double store_only = median_ms(
          r.runs, [&] { return r.store_only() == r.want; }, failed);
      std::printf("%-36s %14.2f %14.2f%s\n", r.label.c_str(), via_dispatch, store_only,
                  failed ? "  (WRONG ANSWER)" : "");
      if (failed) rc = 1;
    }
  }
  std::error_code ec;
  // The overload with an error code doesn't throw, so a directory that can't be removed leaves the
  // result of the reads as it is.
  std::filesystem::remove_all(dir, ec);
  return rc;
}

}  // namespace

int main() {
  // The lines are still formatted, only written nowhere.
  vantorile::core::log::disable_stderr();

  asio::io_context io;
  // Without the guard io.run() would return as soon as it had no work, and power_status would find
  // no thread to answer it.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runtime;
  for (int i = 0; i < 2; ++i) runtime.emplace_back([&] { io.run(); });

  // Has a keeper but no service, which is enough for the two commands measured here;
  // conversation_reads builds its own state around the service.
  State state;
  state.keeper = std::make_shared<CountingKeeper>();
  state.runtime = io.get_executor();

  print("log_diag (synchronous)", measure(state, "log_diag", {{"tag", "bench"}, {"payload", "x"}}));
  print("power_status (asynchronous task)", measure(state, "power_status", nlohmann::json::object()));

  // Has to come before the guard is dropped, because the service runs on this io context and its
  // threads.
  const int rc = conversation_reads(io);

  work.reset();
  io.stop();
  for (auto& t : runtime) t.join();
  return rc;
}
