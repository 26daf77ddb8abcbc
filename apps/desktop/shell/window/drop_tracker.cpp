/*
 * Turns raw drag signals into the page's drag events with three states. The first motion() moves
 * Idle to Asked and requests the paths, data() moves Asked to Inside, and a drop or a flushed
 * leave goes back to Idle. leave() just marks the leave, which flush_leave() handles later unless
 * motion or a drop cleared it.
 */
#include "apps/desktop/shell/window/drop_tracker.hpp"

#include "apps/desktop/shell/window/window_events.hpp"

namespace vantorile::desktop {

bool DropTracker::motion(double x, double y) {
  leave_pending_ = false;
  if (state_ == State::Idle) {
    state_ = State::Asked;
    return true;
  }
  if (state_ == State::Inside) emit_(kDragOverEvent, drag_position_payload(x, y));
  return false;
}

void DropTracker::data(std::string_view uri_list, double x, double y, bool dropped) {
  const auto paths = paths_from_uri_list(uri_list);
  if (dropped) {
    emit_(kDragDropEvent, drag_payload(paths, x, y));
    state_ = State::Idle;
    leave_pending_ = false;
    return;
  }
  // Hover data that arrives after the leave was flushed finds Idle and is ignored.
  if (state_ == State::Asked) {
    emit_(kDragEnterEvent, drag_payload(paths, x, y));
    state_ = State::Inside;
  }
}

void DropTracker::leave() {
  if (state_ != State::Idle) leave_pending_ = true;
}

void DropTracker::drop() { leave_pending_ = false; }

void DropTracker::flush_leave() {
  if (!leave_pending_) return;
  leave_pending_ = false;
  // A drag that left while still Asked had no enter event, so it gets no leave event either.
  const bool entered = state_ == State::Inside;
  state_ = State::Idle;
  if (entered) emit_(kDragLeaveEvent, "null");
}

}  // namespace vantorile::desktop
