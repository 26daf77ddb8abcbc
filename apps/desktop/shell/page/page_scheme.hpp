#pragma once
// Our URI scheme for the page: files served from memory with their content types, 404 for any
// other path. Registered as secure and CORS-enabled, so module scripts and fetch work.

#include <functional>
#include <optional>
#include <string_view>

#include <webkit2/webkit2.h>

#include "apps/desktop/shell/page/page_assets.hpp"

namespace vantorile::desktop {

using AssetLookup = std::function<std::optional<PageAsset>(std::string_view path)>;

// Registers the scheme on `context` (once per context); `lookup` defaults to the embedded page.
void register_page_scheme(WebKitWebContext* context, AssetLookup lookup = {});

}  // namespace vantorile::desktop
