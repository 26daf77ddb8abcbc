/*
 * Plays the window, dialogs and opener without a display and adds the commands by which a test
 * steers them. A test queues a dialog result, the next dialog call takes it and answers at once,
 * and opened addresses are kept for the test to read back. The queue and the address list each
 * have their own mutex, so test commands and plug-in calls may come from different threads. Drops
 * are raised through the given emit function.
 */
#include "apps/desktop/shell/plugins/headless_plugins.hpp"

#include <fstream>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/window/window_events.hpp"

namespace vantorile::desktop {

using json = nlohmann::json;

void FakeDialogs::push_result(json result) {
  std::lock_guard lk(m_);
  results_.push_back(std::move(result));
}

// Takes results in the order they were queued. The lock is gone before the caller runs the answer,
// so an answer may queue another result. With one result "a" queued, two open calls give "a" and
// then null.
json FakeDialogs::next(json fallback) {
  std::lock_guard lk(m_);
  if (results_.empty()) return fallback;
  auto r = std::move(results_.front());
  results_.pop_front();
  return r;
}

void FakeDialogs::open(json, commands::AnswerFn answer) { answer(next(nullptr)); }
void FakeDialogs::save(json, commands::AnswerFn answer) { answer(next(nullptr)); }
// With nothing queued a message answers true, as the GTK dialog does.
void FakeDialogs::message(json, commands::AnswerFn answer) { answer(next(true)); }

platform::OpenResult RecordingOpener::open(const std::filesystem::path& path) {
  return std::unexpected("no file opener here: " + path.string());
}
platform::OpenResult RecordingOpener::reveal(const std::filesystem::path& path) {
  return std::unexpected("no file manager here: " + path.string());
}
platform::OpenResult RecordingOpener::open_uri(const std::string& uri) {
  std::lock_guard lk(m_);
  uris_.push_back(uri);
  return {};
}
std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lk(m_);
  return uris_;
}

namespace {

// Reports a fixed size and scale; only the maximized flag changes through this class, and focus is
// read from the app's view.
class HeadlessWindow final : public PluginWindow {
 public:
  explicit HeadlessWindow(std::shared_ptr<HeadlessApp> app) : app_(std::move(app)) {}
  std::string title() const override { return std::string(kFallbackDeviceName); }
  bool is_maximized() const override { return maximized_; }
  bool is_focused() const override { return app_->view().window_focused; }
  double scale_factor() const override { return 1.0; }
  std::pair<int, int> inner_size() const override { return {1000, 700}; }
  std::expected<void, std::string> start_dragging() override { return {}; }
  void toggle_maximize() override { maximized_ = !maximized_; }

 private:
  std::shared_ptr<HeadlessApp> app_;
  std::atomic<bool> maximized_{false};
};

}  // namespace

std::shared_ptr<PluginWindow> make_headless_window(std::shared_ptr<HeadlessApp> app) {
  return std::make_shared<HeadlessWindow>(std::move(app));
}

void add_plugin_test_commands(TestCommands& commands, std::shared_ptr<FakeDialogs> dialogs,
                              std::shared_ptr<RecordingOpener> opener, std::shared_ptr<platform::Autostart> autostart,
                              RawEmitFn emit) {
  // Each group of commands is added only when the object it works on is given.
  if (dialogs) {
    commands.add("test:set_dialog_result", [dialogs](json args, AnswerFn answer) {
      const auto it = args.find("result");
      // An explicit null is a valid result, a cancel, so only a missing key is refused.
      if (it == args.end()) {
        return answer(std::unexpected(
            std::string("invalid args `result` for command `test:set_dialog_result`: missing required key")));
      }
      dialogs->push_result(*it);
      answer(std::string("null"));
    });
  }
  if (opener) {
    commands.add("test:get_opened_urls", [opener](json, AnswerFn answer) { answer(json(opener->opened()).dump()); });
  }
  if (autostart) {
    commands.add("test:get_autostart", [autostart](json, AnswerFn answer) {
      const auto path = autostart->entry_path();
      std::ifstream in(path, std::ios::binary);
      json out;
      out["path"] = path.string();
      // Enabled means here that the entry file can be opened for reading.
      if (in) {
        out["enabled"] = true;
        out["entry"] = std::string(std::istreambuf_iterator<char>(in), {});
      } else {
        out["enabled"] = false;
        out["entry"] = nullptr;
      }
      answer(out.dump());
    });
  }
  commands.add("test:emit_drop", [emit = std::move(emit)](json args, AnswerFn answer) {
    const auto it = args.find("paths");
    std::vector<std::string> paths;
    if (it != args.end() && it->is_array()) {
      for (const auto& v : *it) {
        // Entries that are not strings are dropped, so a list of numbers ends up refused as empty.
        if (v.is_string()) paths.push_back(v.get<std::string>());
      }
    }
    if (paths.empty()) {
      return answer(std::unexpected(
          std::string("invalid args `paths` for command `test:emit_drop`: expected a non-empty list of paths")));
    }
    // A coordinate that is absent or not a number counts as 0.
    const auto number = [&](const char* key) {
      const auto n = args.find(key);
      return n != args.end() && n->is_number() ? n->get<double>() : 0.0;
    };
    const double x = number("x");
    const double y = number("y");
    emit(kDragEnterEvent, drag_payload(paths, x, y));
    emit(kDragOverEvent, drag_position_payload(x, y));
    emit(kDragDropEvent, drag_payload(paths, x, y));
    answer(std::string("null"));
  });
}

}  // namespace vantorile::desktop
