#pragma once
// The file drags over the window as the page hears them: enter (with the paths), over, drop
// (with the paths) and leave. GTK sends a leave right before every drop, so a leave is only
// sent once the main loop is idle again and no drop followed it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorile::desktop {

class DropTracker {
 public:
  using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;
  explicit DropTracker(EmitFn emit) : emit_(std::move(emit)) {}

  // The pointer moved over the window; true when the drag's data must be asked for (first move).
  bool motion(double x, double y);
  // The drag's text/uri-list arrived, while hovering or for the drop.
  void data(std::string_view uri_list, double x, double y, bool dropped);
  // The pointer left (or is about to drop): flush_leave() from an idle callback decides.
  void leave();
  // The drop: cancels the leave GTK sent before it.
  void drop();
  void flush_leave();
  bool leave_pending() const { return leave_pending_; }

 private:
  enum class State { Idle, Asked, Inside };
  EmitFn emit_;
  State state_ = State::Idle;
  bool leave_pending_ = false;
};

}  // namespace vantorile::desktop
