#pragma once
// The built page, embedded in the program: one entry per file of dist/, keyed by URL path.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vantorile::desktop {

struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::string_view content_type;
  const unsigned char* data;
  std::size_t size;

  std::span<const unsigned char> bytes() const { return {data, size}; }
};

// Every embedded file (generated at build time from the page build).
std::span<const PageAsset> page_assets();

// The file at a URL path; "/" and "" mean "/index.html". A query or fragment is ignored.
std::optional<PageAsset> find_page_asset(std::string_view path);

}  // namespace vantorile::desktop
