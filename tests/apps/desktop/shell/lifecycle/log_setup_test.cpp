/*
 * Checks the log's way from a logging call to the file, and the choices made around it: folder,
 * level and colour. A queued sink formats the line on the logging thread and pushes it to a
 * LogWriter, whose own thread hands it to a RollingFile and flushes at an interval. The writer
 * must be started before lines move, and stopped before a test reads the result. Old rolled files
 * are pruned separately, by name and age. The file tests work in scratch folders, so they leave
 * the user's logs alone.
 */
#include "apps/desktop/shell/lifecycle/log_setup.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "tests/support/test_files.hpp"
#include "tests/support/tls_pair.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The time is set after the write, because writing would set it to the present again.
void touch(const fs::path& p, fs::file_time_type when) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, when);
}

using test::read_all;

TEST(LogFolder, UnderTheUserDataFolderElseTheWorkingFolder) {
  EXPECT_EQ(log_folder(fs::path("/home/u/.local/share")), fs::path("/home/u/.local/share/vantorile/logs"));
  EXPECT_EQ(log_folder(std::nullopt), fs::path("./vantorile/logs"));
}

TEST(PruneOldLogs, DeletesOnlyRolledFilesPastThreeDaysAndSaysSo) {
  test::ScratchFolder dir;
  // One fixed time serves both for the ages and for the pruning call, so the case exactly at the
  // limit cannot tip over while the test runs.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    fs::file_time_type::duration age;
    bool kept;
  } cases[] = {
      {"vantorile.log.1", 96h, false},                                        // four days
      {"vantorile.log", 96h, true},                                           // the active file never qualifies
      {"other.log.1", 96h, true},                                             // other names stay whatever their age
      {"vantorile.log.2", 259'200s, true},                                    // exactly the limit stays
      {"vantorile.log.3", 259'201s, false},                                   // a second more goes
      {"vantorile.log.4", 1h, true},        {"vantorile.log.", 100h, false},  // the prefix alone qualifies
  };
  for (const auto& c : cases) touch(dir.path() / c.name, now - c.age);
  // A folder whose name and age would both qualify: it must stay, because pruning takes files
  // alone. Its time is set after its creation for the same reason as in touch.
  fs::create_directory(dir.path() / "vantorile.log.dir");
  fs::last_write_time(dir.path() / "vantorile.log.dir", now - 100h);

  std::ostringstream err;
  // The three are vantorile.log.1, vantorile.log.3 and the bare "vantorile.log.".
  EXPECT_EQ(prune_old_logs(dir.path(), now, err), 3u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "vantorile.log.dir"));
  const std::string text = err.str();
  EXPECT_NE(text.find("Cleaned up old log file: " + (dir.path() / "vantorile.log.1").string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Cleaned up old log file: " + (dir.path() / "vantorile.log.3").string() + "\n"),
            std::string::npos);
  EXPECT_EQ(text.find("other.log"), std::string::npos);
}

TEST(PruneOldLogs, AMissingFolderIsSkipped) {
  std::ostringstream err;
  // On a first start there is no log folder yet, so this counts as nothing to do and prints no
  // complaint.
  EXPECT_EQ(prune_old_logs("/nonexistent/vantorile/logs", fs::file_time_type::clock::now(), err), 0u);
  EXPECT_TRUE(err.str().empty());
}

TEST(LogFilter, UnsetOrUnknownGivesInfo) {
  EXPECT_EQ(parse_log_filter(nullptr), spdlog::level::info);
  EXPECT_EQ(parse_log_filter("debug"), spdlog::level::debug);
  EXPECT_EQ(parse_log_filter("trace"), spdlog::level::trace);
  EXPECT_EQ(parse_log_filter("warning"), spdlog::level::warn);
  EXPECT_EQ(parse_log_filter("off"), spdlog::level::off);
  // A mistyped level falls back to info and does not silence the log.
  EXPECT_EQ(parse_log_filter("loud"), spdlog::level::info);
  EXPECT_EQ(parse_log_filter(""), spdlog::level::info);
}

TEST(ConsoleColour, OnlyANonEmptyNoColorTurnsItOff) {
  EXPECT_TRUE(console_colour_wanted(nullptr));
  EXPECT_TRUE(console_colour_wanted(""));
  EXPECT_FALSE(console_colour_wanted("1"));
}

TEST(ConsoleSink, ColourCodesOnlyWhenAsked) {
  for (const bool colour : {true, false}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    spdlog::logger logger("vantorile_desktop_lib", make_console_sink(f, colour));
    logger.info("hello");
    logger.flush();
    // The sink wrote through the same FILE, so the position is at the end and has to go back
    // before reading.
    std::rewind(f);
    char buf[512] = {};
    const auto n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string line(buf, n);
    EXPECT_NE(line.find("vantorile_desktop_lib: hello"), std::string::npos) << line;
    // Every ANSI colour code starts with the escape byte, so its presence must equal the colour
    // setting.
    EXPECT_EQ(line.find('\x1b') != std::string::npos, colour) << line;
  }
}

TEST(RollingFile, RollsIntoNumberedSiblingsAndKeepsAtMostTheLimit) {
  test::ScratchFolder dir;
  auto file = RollingFile::open(dir.path(), /*max_bytes=*/10, /*max_files=*/3);
  ASSERT_TRUE(file.has_value()) << file.error();
  for (const char* line : {"line-0001\n", "line-0002\n", "line-0003\n", "line-0004\n"}) (*file)->write(line);
  (*file)->flush();
  EXPECT_EQ(read_all(dir.path() / "vantorile.log"), "line-0004\n");
  EXPECT_EQ(read_all(dir.path() / "vantorile.log.1"), "line-0003\n");
  EXPECT_EQ(read_all(dir.path() / "vantorile.log.2"), "line-0002\n");
  EXPECT_FALSE(fs::exists(dir.path() / "vantorile.log.3"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  // The limit of 3 includes the active file, so there are at most two numbered ones.
  EXPECT_EQ(files, 3u);
}

TEST(RollingFile, AppendsToTheActiveFileOfAnEarlierRun) {
  test::ScratchFolder dir;
  std::ofstream(dir.path() / "vantorile.log") << "earlier\n";
  auto file = RollingFile::open(dir.path());
  ASSERT_TRUE(file.has_value());
  (*file)->write("now\n");
  (*file)->flush();
  EXPECT_EQ(read_all(dir.path() / "vantorile.log"), "earlier\nnow\n");
}

TEST(RollingFile, AnUnusableFolderIsAnError) {
  test::ScratchFolder dir;
  // A plain file takes the folder's name, so the folder cannot be made, whatever rights the test
  // runs with.
  std::ofstream(dir.path() / "logs") << "a file where the folder should be";
  auto file = RollingFile::open(dir.path() / "logs");
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("vantorile.log"), std::string::npos) << file.error();
}

TEST(LogWriter, AFullQueueDropsTheNewLineAndKeepsTheOrder) {
  std::vector<std::string> written;
  std::mutex m;
  // The writer takes plain functions for writing and flushing, so this test needs no file. The
  // empty second one means there is nothing to flush.
  LogWriter writer(
      [&](std::string_view l) {
        std::lock_guard lk(m);
        written.emplace_back(l);
      },
      {}, /*capacity=*/3);
  // Not started yet, so nothing leaves the queue while it fills.
  EXPECT_TRUE(writer.push("a"));
  EXPECT_TRUE(writer.push("b"));
  EXPECT_TRUE(writer.push("c"));
  EXPECT_FALSE(writer.push("d"));
  EXPECT_FALSE(writer.push("e"));
  EXPECT_EQ(writer.dropped(), 2u);
  writer.start();
  // stop returns after the queued lines are written and the thread has ended, so written can be
  // read below without the lock.
  writer.stop();
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
}

// Lines reach the file within the flush interval though nobody asks for a flush; a steady
// stream of lines does not put the flush off.
TEST(LogWriter, WrittenLinesAreFlushedWithinTheIntervalUnasked) {
  test::ScratchFolder dir;
  auto file = RollingFile::open(dir.path());
  ASSERT_TRUE(file) << file.error();
  // The lambdas hold a bare pointer. file is declared before writer and so outlives it, which
  // keeps the pointer valid until the writer's thread is gone.
  RollingFile* raw = file->get();
  std::atomic<int> flushes{0};
  LogWriter writer([raw](std::string_view l) { raw->write(l); },
                   [raw, &flushes] {
                     raw->flush();
                     ++flushes;
                   },
                   kLogQueueLines, 100ms);
  writer.start();
  ASSERT_TRUE(writer.push("first line\n"));
  EXPECT_TRUE(test::wait_until([&] { return read_all(dir.path() / kLogFileName) == "first line\n"; }, 10s));
  // A further line is flushed by the writer itself, with nobody asking and no warning.
  const int before = flushes.load();
  ASSERT_TRUE(writer.push("more\n"));
  EXPECT_TRUE(test::wait_until([&] { return flushes.load() > before; }, 10s));
  writer.stop();
}

TEST(QueuedSink, FileLinesNameTheLoggingThreadAndCarryNoColour) {
  test::ScratchFolder dir;
  auto file = RollingFile::open(dir.path());
  ASSERT_TRUE(file.has_value());
  RollingFile* raw = file->get();
  // As above, file has to outlive the writer's thread, and here the sink shares the writer too.
  // The stop below ends the thread before anything is destroyed.
  auto writer = std::make_shared<LogWriter>([raw](std::string_view l) { raw->write(l); }, [raw] { raw->flush(); });
  writer->start();
  spdlog::logger logger("vantorile_core::session", make_queued_sink(writer));
  // The name is set inside the new thread and must appear in the line, though another thread
  // writes the file. It therefore has to be taken when the line is logged, not when it is written.
  std::thread([&] {
    ::pthread_setname_np(::pthread_self(), "worker-7");
    logger.warn("slot {} lost", 3);
  }).join();
  // Drains the queue and ends the writer's thread, so the file is complete when it is read.
  writer->stop();
  const auto text = read_all(dir.path() / "vantorile.log");
  EXPECT_NE(text.find("[worker-7] vantorile_core::session: slot 3 lost\n"), std::string::npos) << text;
  EXPECT_NE(text.find("warning"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace vantorile::desktop
