/*
 * Builds the logging pipeline: a logging call formats its line in the file sink and queues it, and
 * one writer thread takes the lines from the queue to the rolling file. The console sink prints
 * directly, without that queue. Logging owns the parts and takes them down in the opposite
 * direction, sinks first and then the writer, so queued lines still reach an open file. Pruning of
 * old files stands apart and reports to a plain stream, since it must work before any logger
 * exists.
 */
#include "apps/desktop/shell/lifecycle/log_setup.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <pthread.h>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "core/base/log.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::desktop {

namespace fs = std::filesystem;

fs::path log_folder(const std::optional<fs::path>& user_data_dir) {
  const fs::path base = user_data_dir ? *user_data_dir : fs::path(".");
  return base / "vantorile" / "logs";
}

// A folder that is missing or can't be read counts as nothing to prune. The caller passes the
// present time, which fixes the cutoff for the whole pass.
std::size_t prune_old_logs(const fs::path& dir, fs::file_time_type now, std::ostream& err) {
  const auto cutoff = now - kLogMaxAge;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t deleted = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    const std::string name = path.filename().string();
    // The prefix ends in a dot, so the active file "vantorile.log" never matches and can't be
    // deleted here.
    if (!core::is_valid_utf8(name) || !name.starts_with(kRolledLogPrefix)) continue;
    std::error_code stat_ec;
    // Looks at the entry itself, not at a link's target, so a link to a folder is not skipped as a
    // folder. The age below is that of the target; a dangling link has none and is kept.
    const auto status = fs::symlink_status(path, stat_ec);
    if (stat_ec || fs::is_directory(status)) continue;
    auto modified = fs::last_write_time(path, stat_ec);
    if (stat_ec) modified = now;  // unknown age: keep it
    if (modified < cutoff) {
      std::error_code rm_ec;
      if (fs::remove(path, rm_ec) && !rm_ec) {
        err << "Cleaned up old log file: " << path.string() << '\n';
        ++deleted;
      }
    }
  }
  err.flush();
  return deleted;
}

spdlog::level::level_enum parse_log_filter(const char* text) {
  if (text == nullptr) return spdlog::level::info;
  const std::string_view t(text);
  const auto level = spdlog::level::from_str(std::string(t));
  // from_str gives off for anything it does not know.
  if (level == spdlog::level::off && t != "off") return spdlog::level::info;
  return level;
}

bool console_colour_wanted(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

// ---- RollingFile ----

std::expected<std::unique_ptr<RollingFile>, std::string> RollingFile::open(fs::path dir, std::uint64_t max_bytes,
                                                                           std::size_t max_files) {
  const auto path = dir / kLogFileName;
  // "a" keeps the lines of earlier runs; "e" closes the descriptor on exec, so child programs
  // don't inherit the log file.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::error_code ec;
  // What the file already holds counts towards the limit. If the size can't be read, counting
  // starts at 0.
  const auto size = fs::file_size(path, ec);
  return std::unique_ptr<RollingFile>(new RollingFile(std::move(dir), max_bytes, max_files < 1 ? 1 : max_files, f,
                                                      ec ? 0 : static_cast<std::uint64_t>(size)));
}

RollingFile::RollingFile(fs::path dir, std::uint64_t max_bytes, std::size_t max_files, std::FILE* f, std::uint64_t size)
    : dir_(std::move(dir)), max_bytes_(max_bytes), max_files_(max_files), file_(f), size_(size) {}

RollingFile::~RollingFile() {
  if (file_) std::fclose(file_);
}

// Shifts each file up one number. With max_files 10, ".9" is deleted, ".8" becomes ".9" and so on
// down to ".1", then the active file becomes ".1". Going from the highest number down keeps a
// rename from overwriting a file not yet moved. Errors are ignored because gaps in the numbering
// are normal.
void RollingFile::roll() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  auto rolled = [&](std::size_t i) { return dir_ / fmt::format("{}{}", kRolledLogPrefix, i); };
  if (max_files_ > 1) {
    fs::remove(rolled(max_files_ - 1), ec);
    for (std::size_t i = max_files_ - 1; i > 1; --i) fs::rename(rolled(i - 1), rolled(i), ec);
    fs::rename(dir_ / kLogFileName, rolled(1), ec);
  }
  // Starts an empty file. With max_files 1 nothing was renamed, so this is where the old content
  // is discarded.
  file_ = std::fopen((dir_ / kLogFileName).c_str(), "we");
  size_ = 0;
}

void RollingFile::write(std::string_view line) {
  // With a limit of 100 and 90 bytes in the file, a line of 10 still fits and one of 11 rolls
  // first. A line longer than the limit goes whole into an empty file, since rolling an empty file
  // would gain nothing.
  if (file_ == nullptr || (size_ > 0 && size_ + line.size() > max_bytes_)) roll();
  if (file_ == nullptr) return;  // the folder went away; try again with the next line
  size_ += std::fwrite(line.data(), 1, line.size(), file_);
}

void RollingFile::flush() {
  if (file_) std::fflush(file_);
}

// ---- LogWriter ----

LogWriter::LogWriter(Write write, Flush flush, std::size_t capacity, std::chrono::milliseconds flush_interval)
    : write_(std::move(write)), flush_(std::move(flush)), capacity_(capacity), flush_interval_(flush_interval) {}

LogWriter::~LogWriter() { stop(); }

// Does nothing when the thread already runs or after stop; a stopped writer can't be started
// again.
void LogWriter::start() {
  std::lock_guard lk(m_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

bool LogWriter::push(std::string line) {
  {
    std::lock_guard lk(m_);
    // Refusing lines once stopping_ is set lets the writer thread finish: after its last batch the
    // queue can't grow again.
    if (stopping_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

void LogWriter::request_flush() {
  {
    std::lock_guard lk(m_);
    flush_wanted_ = true;
  }
  cv_.notify_one();
}

void LogWriter::stop() {
  std::thread t;
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    // Taking the thread out under the lock means only one caller can join it. A later stop finds
    // none, takes the other branch with an empty queue and merely flushes again.
    t = std::move(thread_);
  }
  cv_.notify_one();
  if (t.joinable()) {
    t.join();
  } else {
    // Never started: write out what was queued here.
    std::deque<std::string> rest;
    {
      std::lock_guard lk(m_);
      rest.swap(lines_);
    }
    for (const auto& l : rest) write_(l);
    if (flush_) flush_();
  }
}

std::uint64_t LogWriter::dropped() const {
  std::lock_guard lk(m_);
  return dropped_;
}

void LogWriter::run() {
  ::pthread_setname_np(::pthread_self(), "log-writer");
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(m_);
  // When the oldest written line not yet flushed must be flushed; kNothingDue while all are (a
  // plain time point: g++ 12 took the optional's value for one read uninitialized).
  constexpr Clock::time_point kNothingDue = Clock::time_point::max();
  // Set by the first unflushed batch and not moved by later ones. With an interval of 1000 ms,
  // lines written at 0 and 400 ms are both flushed at about 1000 ms, so steady logging can't keep
  // postponing the flush.
  Clock::time_point flush_due = kNothingDue;
  for (;;) {
    const auto ready = [&] { return stopping_ || flush_wanted_ || !lines_.empty(); };
    if (flush_due != kNothingDue) {
      cv_.wait_until(lk, flush_due, ready);
    } else {
      cv_.wait(lk, ready);
    }
    std::deque<std::string> batch;
    // Takes the whole queue in one step and writes it with the lock released, so logging threads
    // don't wait for the disk. The batch no longer counts against the capacity.
    batch.swap(lines_);
    // Read under the same lock as the swap. If stop comes while the batch is being written, last
    // is still false and the loop goes round once more to collect the remaining lines.
    const bool last = stopping_;
    bool flush = flush_wanted_ || stopping_;
    flush_wanted_ = false;
    lk.unlock();
    for (const auto& l : batch) write_(l);
    const auto now = Clock::now();
    if (!batch.empty() && flush_due == kNothingDue) flush_due = now + flush_interval_;
    flush = flush || (flush_due != kNothingDue && now >= flush_due);
    if (flush) {
      if (flush_) flush_();
      flush_due = kNothingDue;
    }
    lk.lock();
    if (last && lines_.empty()) return;
  }
}

// ---- sinks ----

std::string current_thread_name() {
  char name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  return name;
}

namespace {

// Reads the name of the thread that runs the formatter, so formatting must stay in the logging
// thread; on the writer thread each line would say "log-writer".
class ThreadNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto name = current_thread_name();
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadNameFlag>(); }
};

class QueuedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueuedSink(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be added before set_pattern, which compiles the pattern with the flags known
    // at that moment.
    f->add_flag<ThreadNameFlag>('*').set_pattern(std::string(kFilePattern));
    formatter_ = std::move(f);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The result is ignored on purpose: a full queue costs the line, which the writer counts, and
    // never delays the caller.
    writer_->push(std::string(buf.data(), buf.size()));
  }
  void flush_() override { writer_->request_flush(); }
  void set_pattern_(const std::string&) override {}  // the file layout is fixed
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<LogWriter> writer_;
};

}  // namespace

spdlog::sink_ptr make_queued_sink(std::shared_ptr<LogWriter> writer) {
  return std::make_shared<QueuedSink>(std::move(writer));
}

spdlog::sink_ptr make_console_sink(std::FILE* target, bool colour) {
  // console_mutex is the lock spdlog's own console sinks share, so their output and this sink's
  // don't mix within a line.
  auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
      target, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_pattern(std::string(kConsolePattern));
  return sink;
}

// ---- Logging ----

Logging::~Logging() {
  // The sinks go first so that no new lines are sent to the writer; stop then writes out the rest
  // while file_ still exists.
  if (console_sink_) core::log::remove_sink(console_sink_);
  if (file_sink_) core::log::remove_sink(file_sink_);
  if (writer_) writer_->stop();
}

void Logging::flush_now() {
  if (console_sink_) console_sink_->flush();
  if (writer_) writer_->stop();  // writes and flushes everything queued; later lines are dropped
}

std::expected<std::unique_ptr<Logging>, std::string> init_logging(const fs::path& folder, std::FILE* console) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows when the file is opened
  auto file = RollingFile::open(folder);
  if (!file) return std::unexpected("Failed to create log file appender: " + file.error());

  std::unique_ptr<Logging> logging(new Logging());
  logging->folder_ = folder;
  logging->file_ = std::move(*file);
  RollingFile* raw = logging->file_.get();
  // RollingFile has no lock of its own. It relies on the writer thread being the one that uses it
  // once start has run.
  logging->writer_ = std::make_shared<LogWriter>([raw](std::string_view l) { raw->write(l); }, [raw] { raw->flush(); });
  logging->writer_->start();
  logging->file_sink_ = make_queued_sink(logging->writer_);
  logging->console_sink_ = make_console_sink(console, console_colour_wanted(std::getenv("NO_COLOR")));

  // The filter and both outputs are in place before stderr is switched off, so there is no stretch
  // without an output.
  core::log::set_level(parse_log_filter(std::getenv(std::string(kLogFilterVariable).c_str())));
  core::log::add_sink(logging->console_sink_);
  core::log::add_sink(logging->file_sink_);
  core::log::disable_stderr();

  shell_log()->info("Logging initialised — dir: {}, max_size: {}MB, max_files: {}", folder.string(),
                    kLogMaxBytes / (1024 * 1024), kLogMaxFiles);
  return logging;
}

}  // namespace vantorile::desktop
