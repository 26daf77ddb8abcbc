#pragma once
// The shell and plug-in commands the page may call, as "plugin:<module>|<command>" keys. Nothing
// outside this list reaches plug-in code.

#include <span>
#include <string_view>

namespace vantorile::desktop {

// All of them, sorted.
std::span<const std::string_view> plugin_allow_list();
bool plugin_key_allowed(std::string_view key);

}  // namespace vantorile::desktop
