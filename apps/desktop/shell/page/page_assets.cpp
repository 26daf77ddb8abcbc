/*
 * Cuts off query and fragment first, so "/?a=1" also finds the index page, then scans the table
 * for an exact match.
 */
#include "apps/desktop/shell/page/page_assets.hpp"

namespace vantorile::desktop {

std::optional<PageAsset> find_page_asset(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : page_assets()) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

}  // namespace vantorile::desktop
