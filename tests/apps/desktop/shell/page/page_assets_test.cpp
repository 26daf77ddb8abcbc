/*
 * Checks the page files built into the program, both by looking them up by request path and by
 * walking the whole list. The index page is scanned for the scripts and styles it links, and each
 * link is looked up in turn, so a page that names a file left out of the build fails here.
 */
#include "apps/desktop/shell/page/page_assets.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace vantorile::desktop {
namespace {

// Built from pointer and size, since the data may hold NUL bytes or lack one at the end.
std::string text_of(const PageAsset& a) { return {reinterpret_cast<const char*>(a.data), a.size}; }

TEST(PageAssets, IndexIsServedForTheRootAndNamesOnlyEmbeddedFiles) {
  auto index = find_page_asset("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(find_page_asset("/")->path, "/index.html");
  EXPECT_EQ(find_page_asset("/index.html?x=1#top")->path, "/index.html");

  const std::string html = text_of(*index);
  EXPECT_NE(html.find("<title>Vantorile / Quelmo</title>"), std::string::npos);
  // The raw string needs its own delimiter because the pattern itself contains a closing bracket
  // followed by a quote.
  const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  int refs = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it, ++refs) {
    EXPECT_TRUE(find_page_asset((*it)[1].str()).has_value()) << (*it)[1].str();
  }
  EXPECT_GE(refs, 2);  // the script and the stylesheet
}

TEST(PageAssets, EveryFileHasTheContentTypeOfItsExtension) {
  const struct {
    const char* ext;
    const char* type;
  } types[] = {{".html", "text/html; charset=utf-8"},
               {".js", "text/javascript; charset=utf-8"},
               {".css", "text/css; charset=utf-8"},
               {".png", "image/png"},
               {".svg", "image/svg+xml"},
               {".webp", "image/webp"}};
  ASSERT_FALSE(page_assets().empty());
  for (const auto& a : page_assets()) {
    EXPECT_TRUE(a.path.starts_with("/")) << a.path;
    EXPECT_GT(a.size, 0u) << a.path;
    // A file whose ending is not in the table fails the test, so a new kind of file needs a row
    // here.
    bool known = false;
    for (const auto& t : types) {
      if (a.path.ends_with(t.ext)) {
        EXPECT_EQ(a.content_type, t.type) << a.path;
        known = true;
      }
    }
    EXPECT_TRUE(known) << "unexpected file kind in the page build: " << a.path;
  }
}

TEST(PageAssets, UnknownPathsAreNotFound) {
  EXPECT_FALSE(find_page_asset("/missing.js").has_value());
  EXPECT_FALSE(find_page_asset("/assets/").has_value());
  EXPECT_FALSE(find_page_asset("/../index.html").has_value());
}

}  // namespace
}  // namespace vantorile::desktop
