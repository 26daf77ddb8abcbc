/*
 * Checks the text side of link previews: decoding entities, scanning meta tags, choosing page
 * fields, writing the JSON and checking addresses. The tests go from the small pieces to the
 * whole, since extract_link_preview yields values that are already decoded and trimmed as the
 * decode and scan tests expect. Most are tables of input and expected output, with the input or a
 * row name printed on failure. The expected strings pin deliberate limits of a simple scanner, not
 * the behaviour of a full HTML parser.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "apps/desktop/link_preview/link_fetcher.hpp"
#include "apps/desktop/link_preview/link_preview.hpp"

namespace vantorile::desktop {
namespace {

struct DecodeCase {
  const char* input;
  const char* expected;
};

TEST(DecodeHtmlEntities, ReplacesOnlyTheSixNamesAndScalarNumbers) {
  // After an "&" the decoder looks at up to ten characters for a ";". In "&1234&lt;" it finds one
  // after "1234&lt", which is no known name, so the whole run is copied and the inner "&lt;" is
  // never decoded. With ten digits no ";" turns up, the window is copied and scanning resumes at
  // "&lt;", which becomes "<". The five two-byte letters fill ten bytes but count as five
  // characters, so the ";" is still inside the window and everything stays as it was.
  const DecodeCase cases[] = {
      {"Fish &amp; Chips", "Fish & Chips"},
      {"&lt;b&gt;", "<b>"},
      {"&quot;q&quot; &apos;a&apos;", "\"q\" 'a'"},
      {"a&nbsp;b", "a b"},                     // a plain space, not U+00A0
      {"&amp;lt;", "&lt;"},                    // the output is not scanned again
      {"&copy; &eacute;", "&copy; &eacute;"},  // other names stay
      {"&AMP; &Lt;", "&AMP; &Lt;"},            // names are case-sensitive
      {"&#x4F60;&#22909;", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"&#X4f60;", "\xE4\xBD\xA0"},
      {"&#+65;&#x+41;", "AA"},  // a leading + is allowed
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#xD800;", "&#xD800;"},  // surrogate
      {"&#xDFFF;", "&#xDFFF;"},
      {"&#x110000;", "&#x110000;"},        // above U+10FFFF
      {"&#4294967296;", "&#4294967296;"},  // beyond 32 bits
      {"&#;&#x;&#+;&#-1;&#12a;&#xG;", "&#;&#x;&#+;&#-1;&#12a;&#xG;"},
      {"&;", "&;"},
      {"&&amp;", "&&amp;"},  // the second & lies in the first one's window
      {"&1234&lt;", "&1234&lt;"},
      {"&1234567890&lt;", "&1234567890<"},   // ten characters examined without ";": copied, then go on
      {"&123456789&lt;", "&123456789&lt;"},  // the tenth examined character was that "&"
      {"&\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9&lt;",
       "&\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9&lt;"},  // characters, not bytes
      {"Fish & Chips forever", "Fish & Chips forever"},
      {"tail &", "tail &"},
      {"tail &am", "tail &am"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.input), c.expected) << c.input;
}

// An expected std::nullopt means no usable tag was found. Empty and blank contents are passed
// over, so they give std::nullopt or a later tag's value, not an empty string.
struct MetaCase {
  const char* name;
  std::string head;
  const char* key;
  std::optional<std::string> expected;
};

TEST(ScanMetaTags, MatchesTheFourAttributeFormsAndTakesTheQuotedContent) {
  // A tag runs from "<meta" to the next ">", even one inside quotes: content="a>b" is cut to
  // content="a, has no closing quote and yields nothing. The key must directly follow property= or
  // name= within a matching pair of quotes, so blanks around "=" or mixed quotes do not match. A
  // matching tag without a quoted, non-blank content does not end the search; the next matching
  // tag is tried. The word content needs white space before it, which rules out data-content and
  // xcontent.
  const MetaCase cases[] = {
      {"property, double quotes", R"(<meta property="og:title" content="Hello">)", "og:title", "Hello"},
      {"capitals, single quotes, content first", R"(<META CONTENT='Big' PROPERTY='OG:TITLE'>)", "og:title", "Big"},
      {"key in any case", R"(<meta property="og:title" content="k">)", "OG:Title", "k"},
      {"value keeps its case", R"(<meta name="og:title" content="MiXeD">)", "og:title", "MiXeD"},
      {"description as property", R"(<meta property="description" content="D">)", "description", "D"},
      {"og key as name", R"(<meta name='og:site_name' content="S">)", "og:site_name", "S"},
      {"unquoted, then a quoted one",
       R"(<meta property="og:title" content=Bare><meta property="og:title" content="Quoted">)", "og:title", "Quoted"},
      {"unquoted alone", R"(<meta property="og:title" content=Bare>)", "og:title", std::nullopt},
      {"data-content first", R"(<meta data-content="no" property="og:title" content="yes">)", "og:title", "yes"},
      {"data-content only", R"(<meta data-content="no" property="og:title">)", "og:title", std::nullopt},
      {"xcontent skipped", R"(<meta property="og:title" xcontent="no"	content="tab">)", "og:title", "tab"},
      {"content after a line feed", "<meta property=\"og:title\"\ncontent=\"nl\">", "og:title", "nl"},
      {"first content wins", R"(<meta property="og:title" content="first" content="second">)", "og:title", "first"},
      {"> in the value ends the tag", R"(<meta property="og:title" content="a>b">)", "og:title", std::nullopt},
      {"closing quote of the other kind", R"(<meta property="og:title" content="abc'>)", "og:title", std::nullopt},
      {"empty value passed over", R"(<meta property="og:title" content=""><meta property="og:title" content="Second">)",
       "og:title", "Second"},
      {"blank value passed over", R"(<meta property="og:title" content="  "><meta name="og:title" content="Next">)",
       "og:title", "Next"},
      {"decoded and trimmed", R"(<meta name="description" content="   Fish &amp; Chips&nbsp;">)", "description",
       "Fish & Chips"},
      {"blanks around =", R"(<meta property = "og:title" content="x">)", "og:title", std::nullopt},
      {"quotes of two kinds around the key", R"(<meta property="og:title' content="x">)", "og:title", std::nullopt},
      {"longer key", R"(<meta property="og:title:alt" content="x">)", "og:title", std::nullopt},
      {"other key first", R"(<meta property="og:type" content="t"><meta property="og:title" content="T">)", "og:title",
       "T"},
      {"no > after <meta", R"(<meta property="og:title" content="x")", "og:title", std::nullopt},
      {"nothing", "<html><head></head></html>", "og:title", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_meta_tags(c.head, c.key), c.expected) << c.name;
}

// The fields are compared as a whole, so a row that names one field also requires the others to be
// absent.
struct ExtractCase {
  const char* name;
  std::string page;
  PageFields expected;
};

TEST(ExtractLinkPreview, TakesEachFieldByItsPrecedence) {
  // As long as the scanned head, so a tag placed after it lies wholly outside.
  const std::string pad(kLinkPreviewHeadLimit, ' ');
  // Title comes from og:title, then the title element, then twitter:title; description from og,
  // twitter, then the plain name; image from og, then twitter. A blank value counts as missing and
  // lets the next source in. The last rows place a tag around the limit: the "cut" tag is 40 bytes
  // long and starts 20 before the limit, so it loses its end, while the "in" tag is 39 bytes long,
  // starts 45 before it and fits with 6 to spare.
  const ExtractCase cases[] = {
      {"og:title over the element",
       R"(<title>Element</title><meta property="og:title" content="OG">)",
       {.title = "OG"}},
      {"element title decoded and trimmed", "<title>\n  A &amp; B  </title>", {.title = "A & B"}},
      {"blank element falls back to twitter:title",
       R"(<title>   </title><meta name="twitter:title" content="Tw">)",
       {.title = "Tw"}},
      {"element over twitter:title", R"(<meta name="twitter:title" content="Tw"><title>E</title>)", {.title = "E"}},
      {"title with attributes and capitals", "<TITLE lang=\"en\">Up</TITLE>", {.title = "Up"}},
      {"longer tag names match <title", "<titlex>Y</title>", {.title = "Y"}},
      {"no closing title", "<title>Open", {}},
      {"description: og first",
       R"(<meta name="description" content="d"><meta name="twitter:description" content="tw"><meta property="og:description" content="og">)",
       {.description = "og"}},
      {"description: twitter before plain",
       R"(<meta name="description" content="d"><meta name="twitter:description" content="tw">)",
       {.description = "tw"}},
      {"description: plain", R"(<meta name="description" content="d">)", {.description = "d"}},
      {"relative og:image unchanged",
       R"(<meta property="og:image" content="/img/a.png?x=1&amp;y=2">)",
       {.image_url = "/img/a.png?x=1&y=2"}},
      {"twitter:image fallback",
       R"(<meta name="twitter:image" content="https://i/x.png">)",
       {.image_url = "https://i/x.png"}},
      {"site name", R"(<meta property="og:site_name" content="Site">)", {.site_name = "Site"}},
      {"a tag beyond the head is not found", pad + R"(<meta property="og:title" content="late">)", {}},
      {"a tag that ends beyond the head is not found",
       std::string(kLinkPreviewHeadLimit - 20, ' ') + R"(<meta property="og:title" content="cut">)",
       {}},
      {"a tag inside the head is found",
       std::string(kLinkPreviewHeadLimit - 45, ' ') + R"(<meta property="og:title" content="in">)" + pad,
       {.title = "in"}},
      {"empty page", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_link_preview(c.page), c.expected) << c.name;
}

TEST(ExtractLinkPreview, HeadEndsOnACharacterBoundary) {
  // Byte 32768 falls inside a two-byte character; the title's closing tag lies before it.
  std::string page = "<title>T</title>" + std::string(kLinkPreviewHeadLimit - 17, 'a') + "\xC3\xA9";
  // The title element takes 16 bytes, the filler limit - 17 and the last character 2, which makes
  // limit + 1. The cut therefore falls between the two bytes of that character, and if these
  // lengths drift the test no longer exercises the split.
  ASSERT_EQ(page.size(), kLinkPreviewHeadLimit + 1);
  EXPECT_EQ(extract_link_preview(page).title, "T");
}

TEST(WriteLinkPreview, KeysInOrderAndAbsentOnesLeftOut) {
  // The url is written exactly as given, with its outer spaces and capitals; trimming is not the
  // writer's job.
  EXPECT_EQ(write_link_preview({.url = " HTTP://x "}), R"({"url":" HTTP://x "})");
  const LinkPreview full{.url = "u",
                         .final_url = "f",
                         .title = "t \"q\"",
                         .description = "d\xE4\xBD\xA0",
                         .image_url = "i",
                         .site_name = "s"};
  EXPECT_EQ(write_link_preview(full),
            "{\"url\":\"u\",\"final_url\":\"f\",\"title\":\"t \\\"q\\\"\",\"description\":\"d\xE4\xBD\xA0\","
            "\"image_url\":\"i\",\"site_name\":\"s\"}");
  // Absent fields leave no key at all, not a null, and the rest keep their order.
  EXPECT_EQ(write_link_preview({.url = "u", .description = "d", .site_name = "s"}),
            R"({"url":"u","description":"d","site_name":"s"})");
}

TEST(LinkAddress, SchemeCheckTrimsUnicodeSpaceAndIgnoresCase) {
  struct Case {
    const char* url;
    bool passes;
  };
  // The scheme must be followed by the full "://": "http:/a" and "https:" fail. White space around
  // the address is ignored for the check, including non-ASCII spaces such as U+3000.
  const Case cases[] = {
      {"http://a", true},
      {"https://a/b", true},
      {" HTTP://127.0.0.1:1 ", true},
      {"\xE3\x80\x80hTtPs://a\t", true},  // ideographic space
      {"ftp://a", false},
      {"mailto:a@b", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"   ", false},
      {"http:/a", false},
      {"https:", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_http_url(c.url), c.passes) << c.url;
  // Blanks and control characters, here tab, 0x01, CR and LF, are stripped from both ends. The
  // inner space and the capitals of the scheme survive.
  EXPECT_EQ(curl_address(" \t\x01HTTP://a/ b \r\n"), "HTTP://a/ b");
  EXPECT_EQ(curl_address("   "), "");
}

TEST(TrimUnicodeSpace, BothEnds) {
  // U+00A0 and U+2003 go together with the ASCII space and line feed next to them; the space
  // between x and y stays.
  EXPECT_EQ(trim_unicode_space("\xC2\xA0 x y\xE2\x80\x83\n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80"), "");
  // U+FFFD is not white space, so its three bytes must come back whole.
  EXPECT_EQ(trim_unicode_space("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantorile::desktop
