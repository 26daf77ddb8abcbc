/*
 * Keeps a tray's state and a badge count in memory in place of a desktop's own. The setters
 * overwrite what is held and report success, and state() and count() read it back. Menu choices
 * and activation go straight to the handlers given at construction, so a test runs the program's
 * own reactions.
 */
#include "apps/desktop/shell/tray/recorded_tray.hpp"

namespace vantorile::desktop {

namespace {

using Done = std::expected<void, std::string>;

class RecordedTray final : public platform::Tray {
 public:
  RecordedTray(platform::TrayState state, platform::TrayHandlers handlers)
      : state_(std::move(state)), handlers_(std::move(handlers)) {
    // Set after the move, so it replaces whatever backend name the caller's state carried.
    state_.backend = "recorded";
  }
  Done set_tooltip(std::string tooltip) override {
    state_.tooltip = std::move(tooltip);
    return {};
  }
  Done set_title(std::string title) override {
    state_.title = std::move(title);
    return {};
  }
  Done set_icon(platform::TrayImage icon) override {
    state_.icon = std::move(icon);
    return {};
  }
  platform::TrayState state() const override { return state_; }
  void choose_menu_item(std::string_view item_id) override {
    // The id is not looked up in state_.menu; the handler decides what an unknown one does.
    if (handlers_.on_menu) handlers_.on_menu(item_id);
  }
  void activate() override {
    if (handlers_.on_activate) handlers_.on_activate();
  }
  bool shown() const override { return true; }

 private:
  platform::TrayState state_;
  platform::TrayHandlers handlers_;
};

class RecordedBadge final : public platform::WindowBadge {
 public:
  Done set_count(std::optional<std::int64_t> count) override {
    count_ = count;
    return {};
  }
  std::optional<std::int64_t> count() const override { return count_; }

 private:
  std::optional<std::int64_t> count_;
};

}  // namespace

std::unique_ptr<platform::Tray> make_recorded_tray(platform::TrayState initial, platform::TrayHandlers handlers) {
  return std::make_unique<RecordedTray>(std::move(initial), std::move(handlers));
}

std::unique_ptr<platform::WindowBadge> make_recorded_badge() { return std::make_unique<RecordedBadge>(); }

}  // namespace vantorile::desktop
