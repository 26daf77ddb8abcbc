#pragma once
// The program's logging: the log folder and the pruning of old rolled files (before any logger
// runs), the rolling log file, the one writer thread behind a bounded queue, the console copy and
// the level filter.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

namespace vantorile::desktop {

inline constexpr std::string_view kLogFileName = "vantorile.log";
// Rolled files are "vantorile.log.1" … "vantorile.log.9"; pruning looks at this prefix only.
inline constexpr std::string_view kRolledLogPrefix = "vantorile.log.";
inline constexpr std::uint64_t kLogMaxBytes = 20ull * 1024 * 1024;
inline constexpr std::size_t kLogMaxFiles = 10;
inline constexpr std::size_t kLogQueueLines = 128'000;
inline constexpr std::chrono::seconds kLogMaxAge{259'200};
// Lines written are flushed at least this often, so a killed program loses at most this much.
inline constexpr std::chrono::milliseconds kLogFlushInterval{1000};
inline constexpr std::string_view kLogFilterVariable = "VANTORILE_LOG";

// <user data folder>/vantorile/logs, else ./vantorile/logs.
std::filesystem::path log_folder(const std::optional<std::filesystem::path>& user_data_dir);

// Deletes rolled files of the folder last modified before now - 259 200 s, writing
// "Cleaned up old log file: <path>" for each to `err`. Everything that fails is skipped.
// Returns how many were deleted.
std::size_t prune_old_logs(const std::filesystem::path& dir, std::filesystem::file_time_type now, std::ostream& err);

// The level the filter text names ("info", "debug", …); unset or unknown text gives info.
spdlog::level::level_enum parse_log_filter(const char* text);
// Colour in the console copy unless NO_COLOR is set to a non-empty value.
bool console_colour_wanted(const char* no_color);

// The active file and its rolled siblings: appends whole lines, rolls when the next line would
// take the file past max_bytes, keeps at most max_files files.
class RollingFile {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<RollingFile>, std::string> open(
      std::filesystem::path dir, std::uint64_t max_bytes = kLogMaxBytes, std::size_t max_files = kLogMaxFiles);
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  void write(std::string_view line);
  void flush();

 private:
  RollingFile(std::filesystem::path dir, std::uint64_t max_bytes, std::size_t max_files, std::FILE* f,
              std::uint64_t size);
  void roll();

  std::filesystem::path dir_;
  std::uint64_t max_bytes_;
  std::size_t max_files_;
  std::FILE* file_;
  std::uint64_t size_;
};

// One thread writing lines from a bounded queue. A line that finds the queue full is dropped
// (the caller never waits). Written lines are flushed when asked and at the latest
// `flush_interval` after the first unflushed one; lines still queued are written when it is stopped.
class LogWriter {
 public:
  using Write = std::function<void(std::string_view line)>;
  using Flush = std::function<void()>;

  LogWriter(Write write, Flush flush, std::size_t capacity = kLogQueueLines,
            std::chrono::milliseconds flush_interval = kLogFlushInterval);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The thread starts here, so a test can fill the queue first.
  void start();
  // False when the line was dropped.
  bool push(std::string line);
  // Asks the thread to flush once the lines queued so far are written.
  void request_flush();
  // Writes what is queued, flushes and ends the thread.
  void stop();
  std::uint64_t dropped() const;

 private:
  void run();

  Write write_;
  Flush flush_;
  std::size_t capacity_;
  std::chrono::milliseconds flush_interval_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool flush_wanted_ = false;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

// An spdlog sink that formats in the logging thread (so the line names that thread) and hands
// the text to a LogWriter.
spdlog::sink_ptr make_queued_sink(std::shared_ptr<LogWriter> writer);
// The console copy on `target` (stdout in the program), coloured or not.
spdlog::sink_ptr make_console_sink(std::FILE* target, bool colour);

// The line layouts: time, level, target and message; the file adds the writing thread's name.
inline constexpr std::string_view kConsolePattern = "%Y-%m-%dT%H:%M:%S.%f%z %^%l%$ %n: %v";
inline constexpr std::string_view kFilePattern = "%Y-%m-%dT%H:%M:%S.%f%z %l [%*] %n: %v";

// Everything logging needs for the life of the process.
class Logging {
 public:
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;
  // Writes out the queue and ends the writer (before a fatal exit); later lines are dropped.
  void flush_now();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend std::expected<std::unique_ptr<Logging>, std::string> init_logging(const std::filesystem::path&, std::FILE*);
  Logging() = default;
  std::filesystem::path folder_;
  std::unique_ptr<RollingFile> file_;
  std::shared_ptr<LogWriter> writer_;
  spdlog::sink_ptr file_sink_;
  spdlog::sink_ptr console_sink_;
};

// Steps 1 to 6 of start-up for a known folder: create it, prune, open the rolling file (the error
// is "Failed to create log file appender: <cause>"), start the writer, install the filter and the
// two outputs, and log "Logging initialised …". `console` is where the console copy goes.
[[nodiscard]] std::expected<std::unique_ptr<Logging>, std::string> init_logging(const std::filesystem::path& folder,
                                                                                std::FILE* console);

// The name of the calling thread as the file lines show it.
std::string current_thread_name();

}  // namespace vantorile::desktop
