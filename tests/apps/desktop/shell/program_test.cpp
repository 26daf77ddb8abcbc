// The program itself, started as a user would.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/db/sqlite.hpp"
#include "tests/apps/desktop/shell/bridge_client.hpp"
#include "tests/apps/desktop/shell/program_run.hpp"
#include "tests/support/tls_pair.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;

// Polls until the child has ended or the limit is over; none means it still runs. The status is
// kept from the poll that reaped the child, because a later poll_exit finds no child and returns
// -1000 - errno instead. A child killed by a signal gives -1.
std::optional<int> wait_exit(ChildProcess& child, std::chrono::seconds limit) {
  std::optional<int> status;
  wait_until([&] { return (status = poll_exit(child)).has_value(); }, limit);
  return status;
}

TEST(Program, AnUnwritableLogFolderStopsStartUpWithStatus101) {
  ScratchFolder home;
  // A file where the log folder belongs: no user, root included, can create the log file there.
  fs::create_directories(home.path() / "data" / "vantorile");
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the program starts.
  std::ofstream(home.path() / "data" / "vantorile" / "logs") << "not a folder";
  auto child = spawn_program(
      VANTORILE_PROGRAM,
      environment_with(
          {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home.path() / "data").string()}, {"DISPLAY", ""}}),
      home.path() / "stderr.txt");
  ASSERT_GT(child.pid, 0);
  const auto status = wait_exit(child, std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the program did not stop";
  EXPECT_EQ(*status, 101);
  EXPECT_NE(child.stderr_text().find("Failed to create log file appender"), std::string::npos) << child.stderr_text();
  // The store is missing because the log is set up before the store is opened, and the failure
  // stops the program in between.
  EXPECT_FALSE(fs::exists(home.path() / "data" / "vantorile" / "vantorile.db"));
}

// The names of the display's windows, as the X server lists them.
std::string window_names() {
  std::string out;
  // popen succeeds even when xwininfo is not installed; the output is then empty and no window is
  // found.
  if (FILE* p = ::popen("xwininfo -root -tree 2>/dev/null", "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A start from the desktop menu has no terminal: a failure that stops the program is shown in a
// window, which stays until the user closes it, and is logged.
TEST(Program, AStartUpFailureIsShownInAWindowAndLogged) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
  ScratchFolder home;
  // A folder where the store belongs: the store cannot be opened.
  fs::create_directories(home.path() / "data" / "vantorile" / "vantorile.db" / "x");
  auto child = spawn_program(VANTORILE_PROGRAM,
                             environment_with({{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home.path() / "data").string()},
                                               {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                               {"DISPLAY", display}}),
                             home.path() / "stderr.txt");
  ASSERT_GT(child.pid, 0);
  // A failed ASSERT returns from the test at once, so this guard keeps the program and its window
  // from outliving it. It is declared after `home`, so it runs first, while the program's folders
  // still exist.
  struct Stop {
    ChildProcess& c;
    ~Stop() {
      // Any value means the child has been reaped, a status of 0 included. Its pid may then belong
      // to another process, so no signal is sent.
      if (poll_exit(c)) return;
      ::kill(c.pid, SIGTERM);
      wait_exit(c, std::chrono::seconds(20));
    }
  } stop{child};
  std::string names;
  // An early exit ends the wait too, which saves the 30 s when the program dies. `shown` alone
  // therefore does not prove the window, and the next check searches the names again.
  const bool shown = wait_until(
      [&] {
        names = window_names();
        return names.find("Vantorile could not start") != std::string::npos || poll_exit(child).has_value();
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(shown && names.find("Vantorile could not start") != std::string::npos) << names << child.stderr_text();
  // A child reaped during the wait above cannot pass for a running one: waitpid then fails, and
  // poll_exit returns a value for that as well.
  EXPECT_FALSE(poll_exit(child).has_value()) << "the program left before the user closed the window";
  EXPECT_NE(child.stderr_text().find("store damaged"), std::string::npos) << child.stderr_text();
  std::string log;
  // Every file below the folder is read, so the check does not depend on how the log files are
  // named.
  for (const auto& e : fs::recursive_directory_iterator(home.path() / "data" / "vantorile" / "logs")) {
    std::ifstream in(e.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find("Vantorile could not start: Failed to initialize AppService: Database error: store damaged"),
            std::string::npos)
      << log;
}

// The program's environment inside `home`: its own data, config and runtime folders, no display.
std::vector<std::string> own_folders(const fs::path& home) {
  // The XDG rules want the runtime folder to be open to its owner alone, hence the permissions set
  // right after it is made.
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  // The empty values take both display variables out of the child's environment, so a display of
  // the machine that runs the tests is not inherited.
  return environment_with({{"HOME", home.string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""}});
}

TEST(Program, RefusesATestBridgeOffLoopbackAndSideBySideFlagsWithoutOne) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The first row has no --headless and the second has it, so the address is checked in either
  // mode.
  const std::vector<Case> cases{
      {{"--test-bridge", "0.0.0.0:0"}, "0.0.0.0 is outside 127.0.0.0/8"},
      {{"--headless", "--test-bridge", "10.1.2.3:0"}, "10.1.2.3 is outside 127.0.0.0/8"},
      {{"--headless"}, "--headless needs --test-bridge"},
      {{"--no-discovery"}, "--no-discovery needs --test-bridge"},
  };
  for (const auto& c : cases) {
    ScratchFolder home;
    auto child = spawn_program(VANTORILE_PROGRAM, own_folders(home.path()), home.path() / "stderr.txt", c.args);
    ASSERT_GT(child.pid, 0);
    const auto status = wait_exit(child, std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the program did not stop";
    // Status 2 marks a refused command line, apart from the 101 of a log folder that cannot be
    // used.
    EXPECT_EQ(*status, 2) << child.stderr_text();
    EXPECT_NE(child.stderr_text().find(c.says), std::string::npos) << child.stderr_text();
    // Refused before anything started: no log folder, no store.
    EXPECT_FALSE(fs::exists(home.path() / "data" / "vantorile")) << c.says;
  }
}

// Headless without a display, and beside the window under the suite's display: the same
// dispatcher and controls behind the socket.
void drive_through_the_test_bridge(bool headless) {
  // Both modes walk the same road: start the program, read the bridge's address from its stdout,
  // talk over the socket, then quit through the tray. Each request is followed by the reading of
  // its answer, so a frame left unread would shift the checks after it.
  ScratchFolder home;
  const auto out = home.path() / "stdout.txt";
  // Port 0 lets the system choose the bridge's port, so the test learns the real one from the
  // printed line. The session port is passed as a number and so is picked beforehand.
  std::vector<std::string> args{"--test-bridge", "127.0.0.1:0",    "--listen-address",
                                "127.0.0.1",     "--session-port", std::to_string(free_loopback_tcp_port()),
                                "--no-discovery"};
  auto env = own_folders(home.path());
  if (headless) {
    args.insert(args.begin(), "--headless");
  } else {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
    // own_folders has already removed DISPLAY, so this entry is the only one of that name.
    env.push_back(std::string("DISPLAY=") + display);
  }
  auto child = spawn_program(VANTORILE_PROGRAM, env, home.path() / "stderr.txt", args, out);
  ASSERT_GT(child.pid, 0);
  struct Stop {
    ChildProcess& c;
    // Set once the child is reaped, so that the destructor does not signal a pid that may have
    // been given to another process.
    bool ended = false;
    ~Stop() {
      if (ended) return;
      ::kill(c.pid, SIGTERM);
      wait_exit(c, std::chrono::seconds(20));
    }
  } stop{child};

  // The groups are the port, the token inside the address and the token printed by itself; the two
  // tokens are compared below.
  const std::regex line(
      R"(test bridge url=http://127\.0\.0\.1:(\d+)/\?bridge=ws&token=([0-9a-f]{32}) token=([0-9a-f]{32}))");
  // The match keeps iterators into `text`, so `text` must stay alive and unchanged for as long as
  // `m` is used.
  std::smatch m;
  std::string text;
  ASSERT_TRUE(wait_until(
      [&] {
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), {});
        return std::regex_search(text, m, line) || poll_exit(child).has_value();
      },
      std::chrono::seconds(30)))
      << text << child.stderr_text();
  // The wait also ends when the program exits; the match is empty then, and its groups must not be
  // used.
  ASSERT_FALSE(m.empty()) << text << child.stderr_text();
  EXPECT_EQ(m[2].str(), m[3].str());
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  const std::string origin = "http://127.0.0.1:" + m[1].str();

  // The page itself, from the embedded files.
  const auto page = http_get("127.0.0.1", port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div id=\"app\"></div>"), std::string::npos);

  BridgeClient wrong;
  // The origin is the page's own, so the 403 is owed to the token alone.
  EXPECT_EQ(wrong.open("127.0.0.1", port, "/bridge?token=" + std::string(32, '0'), origin), 403);

  // The next frame, passing over focus events: a real window gains the focus when it pleases.
  struct Client : BridgeClient {
    // Hides the base's read, so a plain client.read() skips focus events, while a check that wants
    // one has to name BridgeClient::read. A closed socket gives no frame and ends the loop.
    std::optional<std::string> read() {
      for (;;) {
        auto frame = BridgeClient::read();
        if (!frame || frame->find(R"("event":"window-focus-changed")") == std::string::npos) return frame;
      }
    }
  };
  Client client;
  ASSERT_EQ(client.open("127.0.0.1", port, "/bridge?token=" + m[2].str(), origin), 101);
  client.send(R"({"id":1,"cmd":"log_diag","args":{"tag":"e2e","payload":"hello"}})");
  // A closed socket turns into the text "(nothing)" and fails the comparison, where reading an
  // empty optional would be undefined.
  EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":1,"ok":true,"value":null})");
  client.send(R"({"id":2,"cmd":"list_messages","args":{"sessionId":"s","limit":-1,"offset":0}})");
  // When nothing arrives, "null" is parsed, which is no object and stops the test at the next
  // line.
  const auto refused = nlohmann::json::parse(client.read().value_or("null"));
  ASSERT_TRUE(refused.is_object());
  // The default is the opposite of what is expected, so an answer without "ok" fails too.
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_TRUE(refused.value("error", "").starts_with("invalid args `limit` for command `list_messages`: ")) << refused;
  client.send(
      R"({"id":3,"cmd":"test:emit_event","args":{"event":"x-test","payload":"{\"z\":[1,2],\"a\":\"\\u00fc\"}"}})");
  // The event goes out before the answer of the call that raised it.
  EXPECT_EQ(client.read().value_or("(nothing)"), R"({"event":"x-test","payload":{"z":[1,2],"a":"\u00fc"}})")
      << "the payload text goes out as it came, escapes included";
  EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":3,"ok":true,"value":null})");
  client.send(R"({"id":4,"cmd":"get_receive_dir","args":{}})");
  const auto dir = nlohmann::json::parse(client.read().value_or("null"));
  ASSERT_TRUE(dir.is_object());
  EXPECT_EQ(dir.value("ok", false), true) << dir;

  // The tray and the badge as the program keeps them; the tray's quit leaves through the exit
  // road with code 0 (no transfer runs).
  client.send(R"({"id":6,"cmd":"test:get_tray_state","args":{}})");
  const auto tray = nlohmann::json::parse(client.read().value_or("null"));
  ASSERT_TRUE(tray.is_object());
  // Has to hold before "value" is indexed below.
  ASSERT_EQ(tray.value("ok", false), true) << tray;
  EXPECT_EQ(tray["value"]["tooltip"], "Quelmo");
  EXPECT_EQ(tray["value"]["badge"], nullptr);
  EXPECT_EQ(tray["value"]["menu"][0]["id"], "show");
  EXPECT_EQ(tray["value"]["menu"][1]["id"], "quit");
  // With a window the backend is not checked; only the headless one has a fixed name here.
  if (headless) {
    EXPECT_EQ(tray["value"]["backend"], "recorded");
  }
  if (headless) {
    // A focus change reaches the page as its event, before the control answers (the window
    // starts focused).
    client.send(R"({"id":8,"cmd":"test:set_focus","args":{"focused":false}})");
    // Read through the base on purpose, since Client::read would pass over the very event this
    // looks for.
    EXPECT_EQ(client.BridgeClient::read().value_or("(nothing)"),
              R"({"event":"window-focus-changed","payload":{"focused":false}})");
    EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":8,"ok":true,"value":null})");
  }
  if (headless) {
    // The clipboard is the program's own: what the test puts there is what the page reads, and
    // there is no screen to capture.
    client.send(R"({"id":9,"cmd":"test:set_clipboard","args":{"files":["/srv/a b.txt"],)"
                R"("uris":["https://example.com/x"],"image":{"width":1,"height":1,"rgba":"AQIDBA=="}}})");
    EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":9,"ok":true,"value":null})");
    client.send(R"({"id":10,"cmd":"read_clipboard_file_paths","args":{}})");
    EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":10,"ok":true,"value":["/srv/a b.txt"]})");
    client.send(R"({"id":11,"cmd":"read_clipboard_files","args":{}})");
    EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":11,"ok":true,"value":["/srv/a b.txt"]})");
    // The members come back in alphabetical order, height, rgba, width, and not in the order they
    // were set above.
    client.send(R"({"id":12,"cmd":"plugin:clipboard-manager|read_image","args":{}})");
    EXPECT_EQ(client.read().value_or("(nothing)"),
              R"({"id":12,"ok":true,"value":{"height":1,"rgba":"AQIDBA==","width":1}})");
    // Writing text replaces the whole clipboard: the next answer shows the files, the image and
    // the addresses set before as null.
    client.send(R"({"id":13,"cmd":"plugin:clipboard-manager|write_text","args":{"text":"hi"}})");
    EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":13,"ok":true,"value":null})");
    client.send(R"({"id":14,"cmd":"test:get_clipboard","args":{}})");
    EXPECT_EQ(client.read().value_or("(nothing)"),
              R"({"id":14,"ok":true,"value":{"files":null,"image":null,"text":"hi","uris":null}})");
    client.send(R"({"id":15,"cmd":"plugin:clipboard-manager|read_text","args":{}})");
    EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":15,"ok":true,"value":"hi"})");
    client.send(R"({"id":16,"cmd":"take_screenshot","args":{}})");
    EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":16,"ok":false,"error":"No monitor found"})");
  }
  // The ids are only echoed, so they need not rise; this one comes last because it ends the
  // program.
  client.send(R"({"id":7,"cmd":"test:tray_quit","args":{}})");
  EXPECT_EQ(client.read().value_or("(nothing)"), R"({"id":7,"ok":true,"value":null})");
  // The answer to the quit comes first and only then the end of the stream. A late focus event in
  // the windowed run is skipped by Client::read and does no harm.
  EXPECT_EQ(client.read(), std::nullopt) << "the socket closes as the program leaves";
  const auto status = wait_exit(child, std::chrono::seconds(20));
  // If the program is still running after the limit, this stays false and the guard stops it.
  stop.ended = status.has_value();
  // Comparing the optional itself makes a program that never stopped fail here as well.
  EXPECT_EQ(status, 0) << child.stderr_text();
}

TEST(Program, HeadlessRunsTheRealDispatcherBehindTheTestBridgeWithoutADisplay) { drive_through_the_test_bridge(true); }

TEST(Program, TheWindowedProgramServesTheTestBridgeBesideItsWindow) { drive_through_the_test_bridge(false); }

}  // namespace
}  // namespace vantorile::test

namespace vantorile::test {
namespace {

// Runs the program headless on `home` until its test bridge is up, then stops it with SIGTERM;
// the text of its stdout.
std::string run_until_ready_and_stop(const fs::path& home) {
  // spawn_program empties this file at each start, so a second run on the same `home` cannot find
  // the first run's line and take itself for ready.
  const auto out = home / "stdout.txt";
  const std::vector<std::string> args{"--headless",
                                      "--test-bridge",
                                      "127.0.0.1:0",
                                      "--listen-address",
                                      "127.0.0.1",
                                      "--session-port",
                                      std::to_string(free_loopback_tcp_port()),
                                      "--no-discovery"};
  auto child = spawn_program(VANTORILE_PROGRAM, own_folders(home), home / "stderr.txt", args, out);
  // ASSERT works only in functions that return void, hence the EXPECT and the return by hand.
  // Going on with a pid of -1 would make kill signal every process it may reach.
  EXPECT_GT(child.pid, 0);
  if (child.pid <= 0) return {};
  std::string text;
  const bool ready = wait_until(
      [&] {
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), {});
        return text.find("test bridge url=") != std::string::npos || poll_exit(child).has_value();
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(ready) << text << child.stderr_text();
  ::kill(child.pid, SIGTERM);
  // Waiting for the end matters to the caller, which opens the store next and should not meet the
  // program still using it.
  EXPECT_TRUE(wait_exit(child, std::chrono::seconds(20)).has_value()) << "the program did not stop";
  return text;
}

// A file that is not there gives an empty text, so this can be polled before the program has made
// the file.
std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Pause records left by an earlier run are scanned once at start, before the bridge serves the
// page: a network-unstable pause a minute old (its probe died with that run) and one paused two
// days ago end "interrupted" and lose their records; a screen-lock pause a minute old waits.
TEST(Program, StartUpEndsThePausesAnEarlierRunLeftBehind) {
  ScratchFolder home;
  // The first run is there to create the store with its tables, which the rows below go into.
  run_until_ready_and_stop(home.path());
  const fs::path data = home.path() / "data" / "vantorile";
  ASSERT_TRUE(fs::exists(data / "vantorile.db"));

  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  {
    // The block closes this connection before the program starts on the same store again.
    auto db = core::SqlConnection::open((data / "vantorile.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    // The doubled braces come out of fmt::format as "{}". With 86'400'000 ms to a day, msg_old was
    // paused 172'800'000 ms ago and the other two 60'000 ms ago, so msg_probe and msg_young differ
    // in their reason and not in their age.
    ASSERT_TRUE(db->execute_batch(
        fmt::format("PRAGMA busy_timeout = 5000;"
                    "INSERT INTO messages (id, session_id, type, payload_json, status, created_at) VALUES"
                    " ('msg_old', 'sess_x', 'file', '{{}}', 'paused_local', '2026-01-01T00:00:00+00:00'),"
                    " ('msg_probe', 'sess_x', 'file', '{{}}', 'paused_network_unstable', '2026-01-01T00:00:00+00:00'),"
                    " ('msg_young', 'sess_x', 'file', '{{}}', 'paused_local', '2026-01-01T00:00:00+00:00');"
                    "INSERT INTO transfer_pause_metadata (message_id, paused_at, pause_reason) VALUES"
                    " ('msg_old', {}, 'screen_locked'), ('msg_probe', {}, 'network_unstable'),"
                    " ('msg_young', {}, 'screen_locked');",
                    now_ms - 2 * 86'400'000, now_ms - 60'000, now_ms - 60'000)));
  }

  run_until_ready_and_stop(home.path());
  auto db = core::SqlConnection::open((data / "vantorile.db").string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  // The outer value tells whether the query worked and the inner one whether a row was found;
  // either one missing gives "<missing>", which matches no expected status.
  const auto status = [&](const char* id) {
    auto s = db->query_optional(
        "SELECT status FROM messages WHERE id = ?1", [](const core::SqlRow& r) { return r.text(0); }, std::string(id));
    return s && *s ? **s : std::string("<missing>");
  };
  const auto paused = [&](const char* id) {
    auto s = db->query_optional(
        "SELECT pause_reason FROM transfer_pause_metadata WHERE message_id = ?1",
        [](const core::SqlRow& r) { return r.text(0); }, std::string(id));
    return s && s->has_value();
  };
  for (const char* id : {"msg_old", "msg_probe"}) {
    EXPECT_EQ(status(id), "interrupted") << id;
    EXPECT_FALSE(paused(id)) << id;
  }
  EXPECT_EQ(status("msg_young"), "paused_local");
  EXPECT_TRUE(paused("msg_young"));
  // The counts add up to the three rows: msg_old and msg_probe expired, msg_young still waiting.
  EXPECT_NE(file_text(data / "logs" / "vantorile.log")
                .find("recover_paused_tasks complete scanned=3 expired=2 pending_resume=1 errors=0"),
            std::string::npos);
}

// The rolling log is flushed within a second of a line even when nothing warns: a program killed
// outright keeps its last info lines.
TEST(Program, AnInfoLineSurvivesASigkillOneSecondLater) {
  ScratchFolder home;
  const auto out = home.path() / "stdout.txt";
  const std::vector<std::string> args{"--headless",
                                      "--test-bridge",
                                      "127.0.0.1:0",
                                      "--listen-address",
                                      "127.0.0.1",
                                      "--session-port",
                                      std::to_string(free_loopback_tcp_port()),
                                      "--no-discovery"};
  auto child = spawn_program(VANTORILE_PROGRAM, own_folders(home.path()), home.path() / "stderr.txt", args, out);
  ASSERT_GT(child.pid, 0);
  // Covers the early returns of the ASSERTs below; `ended` keeps it from signalling a pid that was
  // already reaped.
  struct Kill {
    ChildProcess& c;
    bool ended = false;
    ~Kill() {
      if (ended) return;
      ::kill(c.pid, SIGKILL);
      wait_exit(c, std::chrono::seconds(20));
    }
  } kill{child};
  const std::regex line(R"(test bridge url=http://127\.0\.0\.1:(\d+)/\?bridge=ws&token=([0-9a-f]{32}))");
  std::smatch m;
  std::string text;
  ASSERT_TRUE(wait_until(
      [&] {
        text = file_text(out);
        return std::regex_search(text, m, line) || poll_exit(child).has_value();
      },
      std::chrono::seconds(30)))
      << text << child.stderr_text();
  ASSERT_FALSE(m.empty()) << text << child.stderr_text();
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  BridgeClient client;
  ASSERT_EQ(client.open("127.0.0.1", port, "/bridge?token=" + m[2].str(), "http://127.0.0.1:" + m[1].str()), 101);
  client.send(R"({"id":1,"cmd":"log_diag","args":{"tag":"last-words","payload":"written before the kill"}})");
  // The answer shows that the command was handled, so from here on only the flush is waited for.
  ASSERT_EQ(client.read().value_or("(nothing)"), R"({"id":1,"ok":true,"value":null})");
  // The result of the wait below is dropped on purpose: the check that counts reads the file again
  // after the kill.
  const fs::path log = home.path() / "data" / "vantorile" / "logs" / "vantorile.log";
  // The writer flushes by itself within a second: the line reaches the file while the program runs.
  (void)wait_until([&] { return file_text(log).find("[last-words] written before the kill") != std::string::npos; },
                   std::chrono::seconds(20));
  ::kill(child.pid, SIGKILL);
  const auto status = wait_exit(child, std::chrono::seconds(20));
  // Set before the ASSERT that follows, which may leave the test and run the guard.
  kill.ended = status.has_value();
  // poll_exit gives -1 only for a death by signal, so the program had no orderly exit in which to
  // flush its log.
  ASSERT_EQ(status, -1);
  EXPECT_NE(file_text(log).find("[last-words] written before the kill"), std::string::npos) << file_text(log);
}

}  // namespace
}  // namespace vantorile::test
