#pragma once
// The application as the commands see it, over the GTK shell: every call does its work on the
// GTK main thread and returns once it is done.

#include <memory>
#include <string>

#include "apps/desktop/commands/app_handle.hpp"

namespace vantorile::desktop {

class DesktopShell;

// `shell` must outlive every call.
std::shared_ptr<commands::AppHandle> make_gtk_app_handle(DesktopShell& shell);

}  // namespace vantorile::desktop
