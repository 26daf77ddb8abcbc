// Attacks a host of the same LAN could make, replayed over loopback against two real services
// (alpha, the paired peer; beta, the target), with the figures that show whether beta holds:
// the paired peer's handshake time during floods, descriptors, memory, messages stored of those
// sent, auto-connect dials. `--no-limits` turns the caps on strangers off for comparison.
//
//   hostile_lan [--no-limits] [--fd-limit N] [transfer_mib=1024]
//
// --fd-limit sets the descriptor limit (soft and hard) before the services start.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/net/frame.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/stranger_gate.hpp"
#include "service/control/offer_answer.hpp"
#include "service/event_bridge/auto_connect.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/support/raw_tls_client.hpp"
#include "tests/support/two_services.hpp"

using namespace vantorile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Plays ten scenarios in sequence against one pair of services living in this process, using
// loopback source addresses as if they were different hosts, and prints figures for each. Raw
// clients make blocking calls from here, while coroutines go to the services through
// two.threads.run. Scenario 4 opens the session from a to b whose ids and write half scenarios 5
// and 6 reuse, so it must run before them. What b stores carries over from one scenario to the
// next, which is why each uses device ids of its own. With a descriptor limit the order is fork,
// then limit, then services.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Counts for the whole process, so the clients opened here are included beside both services, as
// is the descriptor the directory iterator itself holds.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The second field of statm is the resident size in pages: 25600 pages of 4096 bytes give 100 MiB.
// If the file can't be read the result is 0.
double rss_mib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int plain_connect(std::uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A paired device (pinned beforehand) opening a control session: milliseconds, or -1.
double paired_handshake_ms(service::AppService& target, test::RawTlsClient& paired, const std::string& id) {
  // The clock starts before the connect, so the figure covers TCP, TLS and the exchange of device
  // records.
  const auto t0 = Clock::now();
  // The paired peer has an address that none of the floods use, so limits counted by address don't
  // mix the two.
  paired.set_source("127.0.0.2");
  if (!paired.connect_tcp(target.config().port) || !paired.handshake(15s)) return -1;
  if (!paired.send_frame(test::raw_device_record_json(id, "paired", paired.fingerprint()))) return -1;
  // The session counts as open once a frame comes back; its content is not checked.
  if (!paired.read_frame(15s)) return -1;
  return ms_since(t0);
}

// Counts rows whose payload contains the prefix anywhere, among at most 100000 rows. A failed
// query gives 0, the same as nothing stored.
std::size_t stored_texts(service::AppService& s, const std::string& session_id, const std::string& prefix) {
  auto rows = s.store()->list_messages(session_id, 100000, 0);
  if (!rows) return 0;
  std::size_t n = 0;
  for (const auto& r : *rows) n += r.payload.find(prefix) != std::string::npos ? 1 : 0;
  return n;
}

// A failed query and an absent row both give "<missing>", so callers can poll and compare plain
// strings without handling errors.
std::string message_status(service::AppService& s, const std::string& id) {
  const std::vector<std::string> ids{id};
  auto rows = s.store()->get_messages_by_ids(ids);
  return rows && !rows->empty() ? rows->front().status : "<missing>";
}

void write_random_file(const std::filesystem::path& p, std::uint64_t size) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  // 128 * 1024 words of 8 bytes make a block of 1 MiB.
  std::vector<std::uint64_t> block(128 * 1024);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t left = size; left > 0;) {
    // Unsigned arithmetic wraps, so the overflow is well defined. x carries over from block to
    // block, so the file is not one block repeated, and the same start value gives the same
    // content on every run.
    for (auto& w : block) w = (x = x * 6364136223846793005ull + 1442695040888963407ull);
    // The last block is cut to what is left, so sizes that are no multiple of 1 MiB come out
    // exact.
    const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool same_bytes(const std::filesystem::path& x, const std::filesystem::path& y) {
  std::ifstream a(x, std::ios::binary), b(y, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (a && b) {
    a.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    b.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // Comparing the counts first catches files of different length and keeps memcmp within the
    // bytes just read.
    if (a.gcount() != b.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(a.gcount())) != 0)
      return false;
  }
  // Two files of exactly 1 MiB need a second round that reads 0 bytes from both before eof is set.
  // A file that could not be opened never reaches eof, so the answer is then false.
  return a.eof() && b.eof();
}

// Sessions of devices met now, from 120 addresses, 8 each, held open until `stop` says so.
std::vector<std::unique_ptr<test::RawTlsClient>> open_newcomer_sessions(std::uint16_t port) {
  std::vector<std::unique_ptr<test::RawTlsClient>> out;
  for (int addr = 0; addr < 120; ++addr) {
    for (int k = 0; k < 8; ++k) {
      auto c = std::make_unique<test::RawTlsClient>();
      c->set_source(fmt::format("127.0.{}.{}", 100 + addr / 200, 1 + addr % 200));
      // A client is kept only if the service answered its device record, so the size of the list
      // is the number of sessions that got that far.
      if (c->connect_tcp(port) && c->handshake(5s) &&
          c->send_frame(test::raw_device_record_json(fmt::format("device_nc{}_{}", addr, k), "n", c->fingerprint())) &&
          c->read_frame(5s)) {
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

// The attacker of a run under a descriptor limit lives in a process of its own, made before any
// thread, so its sockets do not count against the target's limit: it reads the port, opens the
// sessions, writes how many it holds and keeps them until its pipe closes.
struct Attacker {
  // Stays -1 when there is no child; scenarios 1 and 6 test it to decide which process opens the
  // connections.
  pid_t pid = -1;
  // Carries the port to the child, and closing it is the signal to exit.
  int to = -1;
  int from = -1;
};

Attacker fork_attacker() {
  int down[2], up[2];
  // Without pipes the default value comes back, pid is -1, and the run goes on with every
  // connection made in this process.
  if (::pipe(down) != 0 || ::pipe(up) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // Blocks until scenario 6 sends the port. The child has closed its own copy of the write end,
    // so if the parent exits early this read gets end of file and the child ends too.
    std::uint16_t port = 0;
    if (::read(down[0], &port, sizeof port) != sizeof port) ::_exit(1);
    auto held = open_newcomer_sessions(port);
    // The width must match held_elsewhere in main, which reads the same 4 bytes.
    const std::uint32_t n = static_cast<std::uint32_t>(held.size());
    (void)!::write(up[1], &n, sizeof n);
    char c;
    // The sessions in held stay open for as long as this loop blocks. Closing the parent's end
    // makes read return 0, and the kernel closes the sockets when the process exits.
    while (::read(down[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  return Attacker{pid, down[1], up[0]};
}

}  // namespace

int main(int argc, char** argv) {
  // Attackers write into connections the target closes.
  std::signal(SIGPIPE, SIG_IGN);
  bool no_limits = false;
  std::uint64_t transfer_mib = 1024;
  // 0 means no limit was asked for; then nothing is forked and the limit is left alone.
  rlim_t fd_limit = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-limits") == 0)
      no_limits = true;
    else if (std::strcmp(argv[i], "--fd-limit") == 0 && i + 1 < argc)
      fd_limit = std::strtoull(argv[++i], nullptr, 10);
    else
      transfer_mib = std::strtoull(argv[i], nullptr, 10);
  }
  if (no_limits) {
    // Set before the services start, so they run under these values from their first connection.
    core::StrangerLimits off{0, 0, 0, 0, 60000ms};
    off.first_frame_budget = 0;
    off.newcomer_text_burst = 0;
    // This field is opened up with the largest value, unlike its neighbours, which are set to 0.
    off.newcomer_sessions = std::numeric_limits<std::size_t>::max();
    core::set_stranger_limits(off);
  }
  Attacker attacker;
  // A child inherits the limits in force at the fork, so forking before setrlimit leaves it with
  // the original one.
  if (fd_limit > 0) attacker = fork_attacker();
  rlimit lim{};
  if (fd_limit > 0) {
    // Lowering the hard limit too keeps an unprivileged process from raising the soft one again
    // later. If the call fails, the run goes on under the old limit, and the line printed below
    // shows the real values.
    lim.rlim_cur = lim.rlim_max = fd_limit;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      std::printf("setrlimit(%llu) failed\n", static_cast<unsigned long long>(fd_limit));
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("descriptor limit at start: soft %llu hard %llu; caps on strangers %s\n",
              static_cast<unsigned long long>(lim.rlim_cur), static_cast<unsigned long long>(lim.rlim_max),
              no_limits ? "OFF" : "on");

  test::TwoServices two;
  if (auto r = two.start(); !r) {
    std::printf("start failed: %s\n", r.error().display().c_str());
    return 1;
  }
  auto& a = *two.a.service;
  auto& b = *two.b.service;
  // Read again because the start of the services may have changed the soft limit.
  getrlimit(RLIMIT_NOFILE, &lim);
  std::printf("descriptor limit after service start: soft %llu\n", static_cast<unsigned long long>(lim.rlim_cur));

  // 1. Plain TCP connections that never start TLS.
  {
    // Its fingerprint is stored in b before it connects, so b meets a known device and not a first
    // contact.
    test::RawTlsClient paired;
    (void)b.store()->save_trusted_device("device_paired1", paired.fingerprint());
    std::vector<int> flood;
    // Under a descriptor limit the plain floods would spend this process's own descriptors.
    for (int i = 0; i < (attacker.pid > 0 ? 0 : 1100); ++i) {
      const int fd = plain_connect(b.config().port, "127.0.0.3");
      if (fd >= 0) flood.push_back(fd);
    }
    // Gives the service time to take up the connections before the paired peer is timed.
    std::this_thread::sleep_for(200ms);
    const double ms = paired_handshake_ms(b, paired, "device_paired1");
    std::printf(
        "[tcp flood] %zu connects held open: paired handshake %.1f ms; descriptors %zu; strangers pending %zu\n",
        flood.size(), ms, open_descriptors(), b.session_manager()->stranger_gate()->pending());
    // The flood is held until the figures are printed, then released so that the next scenario
    // starts without it.
    for (int fd : flood) ::close(fd);
  }

  // 2. First contacts with fresh device ids.
  {
    std::size_t accepted = 0;
    const auto t0 = Clock::now();
    // Each client lives for one round only, so this exercises a rapid series of new ids rather
    // than many sessions open at once.
    for (int i = 0; i < 1000; ++i) {
      test::RawTlsClient c;
      c.set_source("127.0.0.4");
      if (!c.connect_tcp(b.config().port) || !c.handshake(5s)) continue;
      if (!c.send_frame(test::raw_device_record_json("device_fresh" + std::to_string(i), "x", c.fingerprint())))
        continue;
      if (c.read_frame(5s)) ++accepted;
    }
    std::size_t pinned = 0;
    for (int i = 0; i < 1000; ++i) {
      auto fp = b.store()->get_trusted_fingerprint("device_fresh" + std::to_string(i));
      // Two checks: the lookup itself worked, and it found a fingerprint.
      pinned += fp && *fp ? 1 : 0;
    }
    test::RawTlsClient paired;
    (void)b.store()->save_trusted_device("device_paired2", paired.fingerprint());
    const double ms = paired_handshake_ms(b, paired, "device_paired2");
    std::printf(
        "[first contacts] 1000 fresh ids in %.0f ms: %zu accepted, %zu pinned; paired handshake after %.1f ms\n",
        ms_since(t0), accepted, pinned, ms);
  }

  // 3. Announced lengths: 16 sessions each announce 64 MiB and send one byte.
  {
    // Taken before any client exists, so the growth printed below includes the small share of the
    // clients themselves.
    const double before = rss_mib();
    std::vector<std::unique_ptr<test::RawTlsClient>> big;
    for (int i = 0; i < 16; ++i) {
      auto c = std::make_unique<test::RawTlsClient>();
      c->set_source(("127.0.1." + std::to_string(10 + i)).c_str());
      // The header promises the largest body and one byte follows, which leaves the service
      // waiting for the rest. If it reserved memory by the announced length, 16 sessions would ask
      // for 1024 MiB.
      if (c->connect_tcp(b.config().port) && c->handshake(5s) && c->send_header(core::kMaxFrameBodyLen) &&
          c->send_raw("{")) {
        big.push_back(std::move(c));
      }
    }
    std::this_thread::sleep_for(1s);
    std::printf("[announced lengths] %zu x 64 MiB announced, 1 byte sent: RSS %.1f -> %.1f MiB (+%.1f MiB)\n",
                big.size(), before, rss_mib(), rss_mib() - before);
  }

  // 4. A burst of texts from the paired peer (paired: beta pinned it before).
  (void)b.store()->save_trusted_device(a.device_identity().device_id, a.device_identity().fingerprint);
  auto sid = two.threads.run(a.connect_to_device(test::loopback_peer(b, "beta")));
  // Scenarios 5 and 6 send over this session too, so there is no point in going on without it.
  if (!sid) {
    std::printf("connect failed: %s\n", sid.error().display().c_str());
    return 1;
  }
  // b's id for the session, looked up by a's device id in b's store. It is polled for because b
  // records the session in its own time.
  std::string b_sid;
  test::wait_until([&] {
    auto s = b.store()->latest_session_id_for_peer(a.device_identity().device_id);
    if (s && *s) b_sid = **s;
    return !b_sid.empty();
  });
  // The write half is taken out under the session's lock, so the sends below don't need the lock.
  // The lambda takes the handle as a parameter instead of capturing it: parameters live in the
  // coroutine frame, while captures would live in a temporary closure.
  auto half_or = two.threads.run([](core::SessionHandle h) -> asio::awaitable<std::optional<core::TlsWriteHalf>> {
    auto s = co_await h->lock();
    co_return s->write_half;
  }(two.threads.run(a.session_manager()->get_session(*sid))));
  core::TlsWriteHalf half = *half_or;
  // Writes the texts one after another and returns how many writes succeeded. Numbering them after
  // the prefix lets stored_texts find them in b.
  auto send_texts = [&](int n, const std::string& prefix) {
    return two.threads.run(
        [](core::TlsWriteHalf h, std::string sid, int n, std::string prefix) -> asio::awaitable<int> {
          int ok = 0;
          for (int i = 0; i < n; ++i) {
            auto env =
                core::make_envelope(sid, core::MessageType::Text, nlohmann::json{{"text", prefix + std::to_string(i)}});
            if (co_await core::SessionManager::write_envelope(h, env)) ++ok;
          }
          co_return ok;
        }(half, *sid, n, prefix),
        600s);
  };
  {
    const auto t0 = Clock::now();
    const int sent = send_texts(10000, "burst-");
    // Waits for the number actually written, not for 10000, so a failed write doesn't use up the
    // whole 300 s.
    test::wait_until([&] { return stored_texts(b, b_sid, "burst-") >= static_cast<std::size_t>(sent); }, 300s);
    std::printf("[text burst] %d sent, %zu stored in %.0f ms\n", sent, stored_texts(b, b_sid, "burst-"), ms_since(t0));
  }

  // 5. A stranger floods 100 000 texts while the paired peer sends 200: how long each paired
  // text took from its write to its row, and how many of the stranger's were stored.
  {
    test::RawTlsClient stranger;
    stranger.set_source("127.0.0.6");
    const bool opened =
        stranger.connect_tcp(b.config().port) && stranger.handshake(5s) &&
        stranger.send_frame(test::raw_device_record_json("device_stranger", "s", stranger.fingerprint())) &&
        stranger.read_frame(5s).has_value();
    // Stays empty if the stranger was refused, and the count of stored noise below is then 0.
    std::string stranger_sid;
    test::wait_until(
        [&] {
          auto s2 = b.store()->latest_session_id_for_peer("device_stranger");
          if (s2 && *s2) stranger_sid = **s2;
          return !stranger_sid.empty();
        },
        10s);
    // Atomic because this thread polls it while the flood thread counts up.
    std::atomic<int> flooded{0};
    std::thread flood([&] {
      if (!opened) return;
      for (int i = 0; i < 100000; ++i) {
        // Every text has an id of its own, so none of them repeats an earlier one.
        const std::string env = nlohmann::json{{"messageId", fmt::format("m{}", i)},
                                               {"sessionId", "x"},
                                               {"type", "text"},
                                               {"payload", {{"text", "noise"}}},
                                               {"createdAt", "2024-01-01T00:00:00+00:00"}}
                                    .dump();
        // A failed send ends the flood, so flooded counts the texts handed to the connection, not
        // those the service processed.
        if (!stranger.send_frame(env)) break;
        ++flooded;
      }
    });
    // The paired texts should meet a flood already under way, so this waits for 2000 of them, but
    // for no longer than 30 s.
    test::wait_until([&] { return flooded.load() >= 2000; }, 30s);
    // The texts are sent from a thread of their own while this one watches the rows appear.
    constexpr std::size_t kPaired = 200;
    // Both vectors get their full size before the sender starts and keep it while it runs. The
    // sender fills slot i and then sets sent to i + 1; the watcher reads only slots below sent, so
    // no lock is needed.
    std::vector<std::string> ids(kPaired);
    std::vector<Clock::time_point> sent_at(kPaired);
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      for (std::size_t i = 0; i < kPaired; ++i) {
        auto env =
            core::make_envelope(*sid, core::MessageType::Text, nlohmann::json{{"text", "paired-" + std::to_string(i)}});
        ids[i] = env.message_id;
        // Stamped before the write, so time spent blocked in the write counts as delay.
        sent_at[i] = Clock::now();
        const bool ok = two.threads.run([](core::TlsWriteHalf h, core::MessageEnvelope e) -> asio::awaitable<bool> {
          co_return static_cast<bool>(co_await core::SessionManager::write_envelope(h, e));
        }(half, env));
        if (!ok) break;
        // Must come after both slots are filled, as it is what lets the watcher read them.
        sent.store(i + 1);
        // Spreads the 200 texts over at least 4 s of the flood.
        std::this_thread::sleep_for(20ms);
      }
      // Cleared after the last change to sent, so once the watcher sees false, sent is final.
      sending = false;
    });
    // -1 marks a text whose row has not been seen.
    std::vector<double> took(kPaired, -1);
    const auto deadline = Clock::now() + 300s;
    // Ends when the sender is done and every written text has its row, or at the deadline if some
    // never arrive.
    for (std::size_t found = 0; (sending || found < sent.load()) && Clock::now() < deadline;) {
      // One query for every sent text still missing, every 10 ms.
      std::vector<std::string> pending;
      const std::size_t n_sent = sent.load();
      for (std::size_t i = 0; i < n_sent; ++i) {
        if (took[i] < 0) pending.push_back(ids[i]);
      }
      auto rows = b.store()->get_messages_by_ids(pending);
      // Taken after the query, so a figure can exceed the true delay by the query time and the
      // pause between polls.
      const auto now = Clock::now();
      if (rows) {
        for (const auto& r : *rows) {
          const auto at = std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n_sent), r.id);
          const auto i = static_cast<std::size_t>(at - ids.begin());
          // An id that is not found leaves i equal to n_sent, which this test drops. Checking
          // took[i] keeps a row from being counted twice.
          if (i < n_sent && took[i] < 0) {
            took[i] = std::chrono::duration<double, std::milli>(now - sent_at[i]).count();
            ++found;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    sender.join();
    // Cut to the texts whose write succeeded, since the sender fills a slot before it knows the
    // outcome.
    ids.resize(sent.load());
    flood.join();
    std::vector<double> done;
    for (double t : took)
      if (t >= 0) done.push_back(t);
    std::sort(done.begin(), done.end());
    // With 200 values this picks index 100, the upper of the two middle ones; -1 means no row was
    // seen.
    const double median = done.empty() ? -1 : done[done.size() / 2];
    const double worst = done.empty() ? -1 : done.back();
    // Lets the service work off noise still queued before it is counted.
    std::this_thread::sleep_for(2s);
    const std::size_t noise_stored = stranger_sid.empty() ? 0 : stored_texts(b, stranger_sid, "noise");
    std::printf(
        "[two-peer flood] stranger session %s, %d texts sent, %zu stored; paired peer: %zu sent, %zu stored, "
        "write to row median %.1f ms, max %.1f ms\n",
        opened ? "open" : "refused", flooded.load(), noise_stored, ids.size(), done.size(), median, worst);
  }

  // 6. A big file from the paired peer while strangers hold 1 100 connections open and one of
  // them floods envelopes.
  {
    // The process id keeps runs at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("hostile_lan_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "big.bin";
    // Written before the flood and the clock start, so making the file costs nothing in the
    // figures.
    write_random_file(path, transfer_mib * 1024 * 1024);
    std::vector<int> held;
    for (int i = 0; i < (attacker.pid > 0 ? 0 : 1100); ++i) {
      const int fd = plain_connect(b.config().port, "127.0.0.7");
      if (fd >= 0) held.push_back(fd);
    }
    // Devices met now from 120 addresses, 8 each, holding sessions open (from the attacker's own
    // process under a descriptor limit).
    std::vector<std::unique_ptr<test::RawTlsClient>> newcomers;
    // Stays 0 if the child ends without reporting. Otherwise the read below blocks until the child
    // has tried all 960 sessions, so the transfer starts with them in place.
    std::uint32_t held_elsewhere = 0;
    if (attacker.pid > 0) {
      const std::uint16_t port = b.config().port;
      (void)!::write(attacker.to, &port, sizeof port);
      (void)!::read(attacker.from, &held_elsewhere, sizeof held_elsewhere);
    } else {
      newcomers = open_newcomer_sessions(b.config().port);
    }
    // One of the two numbers is always 0, so the sum holds for either way of opening the sessions.
    std::printf("[transfer during flood] %zu sessions of devices met now attempted (960), %zu held; descriptors %zu\n",
                newcomers.size() + held_elsewhere, newcomers.size() + held_elsewhere, open_descriptors());
    test::RawTlsClient stranger;
    stranger.set_source("127.0.0.8");
    const bool opened =
        stranger.connect_tcp(b.config().port) && stranger.handshake(5s) &&
        stranger.send_frame(test::raw_device_record_json("device_noisy", "n", stranger.fingerprint())) &&
        stranger.read_frame(5s).has_value();
    std::atomic<bool> stop{false};
    std::atomic<int> noise{0};
    std::thread flood([&] {
      if (!opened) return;
      // Runs for as long as the transfer takes, or until the service closes the connection.
      while (!stop) {
        const std::string env = nlohmann::json{{"messageId", fmt::format("n{}", noise.load())},
                                               {"sessionId", "x"},
                                               {"type", "text"},
                                               {"payload", {{"text", "noise"}}},
                                               {"createdAt", "2024-01-01T00:00:00+00:00"}}
                                    .dump();
        if (!stranger.send_frame(env)) break;
        ++noise;
      }
    });
    // The clock covers the offer, the wait for it to arrive and the answer as well as the
    // transfer.
    const auto t0 = Clock::now();
    auto offer = two.threads.run(service::send_file(two.a.service, *sid, path.string()));
    std::string outcome = "offer failed";
    double secs = 0;
    bool identical = false;
    if (offer) {
      // The answer can only be given once b has a row for the offer, so b's store is polled first.
      const bool held_offer = test::wait_until([&] { return message_status(b, offer->message_id) == "received"; }, 30s);
      auto answered =
          held_offer
              ? two.threads.run(service::respond_to_file(two.b.service, b_sid, offer->task_id, true, std::nullopt))
              : core::VoidResult{};
      // Without a held offer, answered is only a placeholder; held_offer is tested first, so its
      // value doesn't matter.
      if (held_offer && answered) {
        test::wait_until(
            [&] {
              const auto st = message_status(a, offer->message_id);
              // Paused counts as an end because nothing here would resume the transfer.
              return st == "completed" || st == "failed" || st == "cancelled" || st.starts_with("paused");
            },
            900s);
        // The two sides record the end separately, so b gets up to 60 s to reach the status a
        // shows.
        test::wait_until([&] { return message_status(b, offer->message_id) == message_status(a, offer->message_id); },
                         60s);
        secs = ms_since(t0) / 1000.0;
        outcome =
            "sender " + message_status(a, offer->message_id) + ", receiver " + message_status(b, offer->message_id);
        identical = same_bytes(path, std::filesystem::path(b.get_receive_dir()) / "big.bin");
      } else {
        outcome = held_offer ? "answer failed" : "offer never reached the receiver";
      }
    }
    stop = true;
    flood.join();
    // 1024 MiB are 1073.7 MB, so a transfer of 10 s prints 107.4 MB/s. With no finished attempt
    // secs is 0 and the rate is printed as 0 instead of dividing by it.
    std::printf(
        "[transfer during flood] %llu MiB beside %zu held connections and %d noise envelopes: %s in %.1f s "
        "(%.1f MB/s); received file identical: %s\n",
        static_cast<unsigned long long>(transfer_mib), held.size(), noise.load(), outcome.c_str(), secs,
        secs > 0 ? static_cast<double>(transfer_mib) * 1.048576 / secs : 0.0, identical ? "yes" : "no");
    for (int fd : held) ::close(fd);
    // The pipe must be closed before waiting: the child leaves its loop only at end of file, so
    // waitpid would otherwise block forever.
    if (attacker.pid > 0) {
      ::close(attacker.to);
      ::waitpid(attacker.pid, nullptr, 0);
    }
    // The error_code overloads don't throw, so a failed cleanup doesn't cut the remaining
    // scenarios short.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove(std::filesystem::path(b.get_receive_dir()) / "big.bin", ec);
  }

  // 7. Spoofed announcements with new ids naming one address.
  {
    // The callback drops the events, as only the number of dials matters here.
    service::BridgeState state(two.b.service, [](const service::UiEvent&) {});
    int dials = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 5000; ++i) {
      core::DeviceInfo d{"device_spoof" + std::to_string(i), "spoof", core::Platform::Linux, "127.0.0.9",
                         test::free_loopback_tcp_port(),     "aa",    std::nullopt,          std::nullopt};
      // Every id is new and the address stays the same, so a check by device id alone would let
      // all 5000 through.
      if (two.threads.run(service::maybe_spawn_auto_connect(state, d))) ++dials;
    }
    std::printf("[spoofed announcements] 5000 ids at one address in %.0f ms: %d dials\n", ms_since(t0), dials);
  }
  // 8. 64 unidentified connections from 8 addresses, each pushing a 64 MiB first frame, while
  // the paired peer connects.
  {
    const double before = rss_mib();
    std::atomic<double> peak{before};
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
      while (!stop) {
        const double now = rss_mib();
        // Only this thread writes peak, so loading and then storing it can't lose a higher value.
        // Peaks shorter than the 20 ms pause can go unseen.
        if (now > peak.load()) peak = now;
        std::this_thread::sleep_for(20ms);
      }
    });
    std::vector<std::unique_ptr<test::RawTlsClient>> big;
    for (int i = 0; i < 64; ++i) {
      auto c = std::make_unique<test::RawTlsClient>();
      c->set_source(fmt::format("127.0.2.{}", 10 + i % 8));
      if (c->connect_tcp(b.config().port) && c->handshake(5s)) big.push_back(std::move(c));
    }
    std::vector<std::thread> pushers;
    for (auto& c : big) {
      // Captures a reference to an element of big, so big must not grow or shrink until the
      // pushers are joined.
      pushers.emplace_back([&c] {
        if (!c->send_header(core::kMaxFrameBodyLen)) return;
        // One buffer for all pushers: the attackers' own memory stays out of the figure.
        static const std::string piece(1 << 20, 'x');
        // 64 sends of 1 MiB make up the announced body; a failed send means the connection is gone
        // and ends this pusher.
        for (std::uint32_t sent = 0; sent < core::kMaxFrameBodyLen; sent += piece.size()) {
          if (!c->send_raw(piece)) return;
        }
      });
    }
    std::this_thread::sleep_for(2s);
    test::RawTlsClient paired;
    (void)b.store()->save_trusted_device("device_paired8", paired.fingerprint());
    const double ms = paired_handshake_ms(b, paired, "device_paired8");
    // The sampler is stopped only after the pushers finish, so the peak covers the whole push.
    for (auto& t : pushers) t.join();
    stop = true;
    sampler.join();
    std::printf(
        "[big first frames] %zu x 64 MiB pushed from 8 addresses: RSS %.1f MiB before, peak %.1f MiB "
        "(+%.1f MiB, budget 64 MiB); paired handshake meanwhile %.1f ms\n",
        big.size(), before, peak.load(), peak.load() - before, ms);
  }

  // 9. 500 addresses connecting at full rate (TCP, TLS, close) while the paired peer reconnects.
  {
    std::atomic<bool> stop{false};
    std::atomic<long> connects{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      flooders.emplace_back([&, t] {
        for (int n = 0; !stop; ++n) {
          // Thread 0 takes 0, 8, and so on to 496, then 4. Each thread visits 125 addresses this
          // way, and the threads together cover all 500.
          const int addr = (n * 8 + t) % 500;
          // Address 499 becomes 127.0.152.100.
          const std::string from = fmt::format("127.0.{}.{}", 150 + addr / 200, 1 + addr % 200);
          if (n % 16 != 0) {
            // Most connects end at once; every 16th runs a TLS handshake as well.
            const int fd = plain_connect(b.config().port, from.c_str());
            if (fd >= 0) {
              ++connects;
              ::close(fd);
            }
            continue;
          }
          test::RawTlsClient c;
          c.set_source(from);
          if (c.connect_tcp(b.config().port)) {
            ++connects;
            (void)c.handshake(2s);
          }
        }
      });
    }
    test::RawTlsClient paired;
    (void)b.store()->save_trusted_device("device_paired9", paired.fingerprint());
    // Paired once before the flood: its address is known.
    (void)paired_handshake_ms(b, paired, "device_paired9");
    // Lets the flood get up to speed before the first timed handshake.
    std::this_thread::sleep_for(1s);
    const auto t0 = Clock::now();
    std::vector<double> times;
    for (int i = 0; i < 13; ++i) {
      // A new connection with the same certificate, so the fingerprint still matches the one
      // stored for the device.
      auto again = paired.with_same_certificate();
      times.push_back(paired_handshake_ms(b, *again, "device_paired9"));
      std::this_thread::sleep_for(200ms);
    }
    const double secs = ms_since(t0) / 1000.0;
    const long during = connects.load();
    stop = true;
    for (auto& t : flooders) t.join();
    // Failures are -1 and sort to the front, so a single one shows up as the minimum. With 13
    // values index 6 is the exact middle.
    std::sort(times.begin(), times.end());
    int failed = 0;
    for (double x : times) failed += x < 0 ? 1 : 0;
    std::printf(
        "[500-address connect flood] %.0f connects/s; 13 paired handshakes: %d failed, min %.1f ms, median "
        "%.1f ms, max %.1f ms\n",
        static_cast<double>(during) / std::max(secs, 0.001), failed, times.front(), times[times.size() / 2],
        times.back());
  }

  // 10. Spoofed announcements naming 500 addresses.
  {
    // A state of its own, so this scenario doesn't use the BridgeState of scenario 7.
    service::BridgeState state(two.b.service, [](const service::UiEvent&) {});
    int dials = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 500; ++i) {
      core::DeviceInfo d{"device_spoofmany" + std::to_string(i),
                         "spoof",
                         core::Platform::Linux,
                         fmt::format("127.0.{}.{}", 200 + i / 200, 1 + i % 200),
                         test::free_loopback_tcp_port(),
                         "aa",
                         std::nullopt,
                         std::nullopt};
      if (two.threads.run(service::maybe_spawn_auto_connect(state, d))) ++dials;
    }
    std::printf("[spoofed announcements] 500 addresses in %.0f ms: %d dials\n", ms_since(t0), dials);
  }
  // The exit code says only that the run got to its end; the figures don't affect it.
  return 0;
}
