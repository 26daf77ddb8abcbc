/*
 * Attaches a sink to the program's logging for the life of a LogCapture and searches the lines it
 * gathers. Each logged message is formatted and appended under the sink's mutex, then a condition
 * variable is signalled. Readers take the same mutex, either to copy the lines out or to wait
 * until enough of them match. The constructor lowers the level to trace so that detailed messages
 * reach the sink as well.
 */
#include "tests/support/log_capture.hpp"

#include <condition_variable>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "core/base/log.hpp"

namespace vantorile::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  bool wait_for_count(std::string_view text, std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    // Each line is looked at once, however many lines wake the wait.
    std::size_t seen = 0;
    std::size_t found = 0;
    // The predicate runs before the first wait, so lines captured earlier count and n = 0 succeeds
    // at once. seen relies on lines_ only growing: after three lines with one match, a matching
    // fourth raises found to 2 without rereading the first three.
    return added_.wait_until(lock, deadline, [&] {
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen].find(text) != std::string::npos) ++found;
      }
      return found >= n;
    });
  }

 protected:
  // Called with mutex_ held.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message's views point into spdlog's buffers and need not end in a null, so they are
    // passed with their sizes and copied into a string of our own.
    lines_.push_back(fmt::format("[{}] [{}] {}", std::string_view(spdlog::level::to_string_view(msg.level).data()),
                                 std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
    added_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::condition_variable added_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  core::log::add_sink(sink_);
  core::log::set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  core::log::remove_sink(sink_);
  core::log::set_level(spdlog::level::info);
}

std::vector<std::string> LogCapture::lines() const { return sink_->snapshot(); }

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const {
  std::size_t n = 0;
  // Searches a copy, so logging threads are not held up meanwhile. A line that holds the text
  // twice still counts once.
  for (const auto& l : sink_->snapshot()) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::wait_for_count(std::string_view text, std::size_t n, std::chrono::milliseconds limit) const {
  return sink_->wait_for_count(text, n, limit);
}

}  // namespace vantorile::test
