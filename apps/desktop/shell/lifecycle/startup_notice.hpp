#pragma once
// What a start from the desktop menu must show, having no terminal: a failure that stops the
// program, and what the start had to set aside to go on, each in a message window.

#include <string>

namespace vantorile::desktop {

// The window title of a start-up failure.
std::string startup_failure_title();

// Opens the display when GTK is not running yet and shows the failure in a modal message window
// until the user closes it. False (nothing shown) when no display can be opened.
bool show_startup_failure(const std::string& message);

// A warning window beside the program, closed by the user; GTK must be running.
void show_startup_warning(const std::string& message);

}  // namespace vantorile::desktop
