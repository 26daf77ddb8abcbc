#pragma once
// The events the shell itself sends to the page about its window: focus and file drags.
//   "window-focus-changed"  {focused: boolean}
//   "window-drag-enter"     {paths: [POSIX path, ...], position: {x, y}}
//   "window-drag-over"      {position: {x, y}}
//   "window-drag-drop"      {paths: [POSIX path, ...], position: {x, y}}
//   "window-drag-leave"     null
// Positions are logical pixels from the top left of the page.

#include <string>
#include <string_view>
#include <vector>

namespace vantorile::desktop {

inline constexpr std::string_view kFocusChangedEvent = "window-focus-changed";
inline constexpr std::string_view kDragEnterEvent = "window-drag-enter";
inline constexpr std::string_view kDragOverEvent = "window-drag-over";
inline constexpr std::string_view kDragDropEvent = "window-drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "window-drag-leave";

std::string focus_payload(bool focused);
std::string drag_payload(const std::vector<std::string>& paths, double x, double y);
std::string drag_position_payload(double x, double y);

// The local paths of a text/uri-list: file:// entries percent-decoded; comments, other schemes,
// remote hosts and entries that decode to a NUL are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace vantorile::desktop
