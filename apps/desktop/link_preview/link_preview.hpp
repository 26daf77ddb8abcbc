#pragma once
// Link previews: one bounded GET of an http(s) page and a small scanner that takes the title,
// description, picture and site name out of its title element and meta tags.
//
// The scanner is deliberately not an HTML parser: it looks for fixed tag texts in a lower-cased
// copy of the first 32768 bytes, so malformed markup gives exactly the results described at each
// function.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace vantorile::desktop {

inline constexpr std::size_t kLinkPreviewBodyLimit = 524288;
inline constexpr std::size_t kLinkPreviewHeadLimit = 32768;

struct LinkPreview {
  std::string url;                                      // the argument exactly as passed
  std::optional<std::string> final_url = std::nullopt;  // the client's address of the response read, when it differs
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> image_url = std::nullopt;  // as the page wrote it; a relative address stays relative
  std::optional<std::string> site_name = std::nullopt;

  bool operator==(const LinkPreview&) const = default;
};

// The four page fields; every present value is non-empty and trimmed.
struct PageFields {
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> image_url = std::nullopt;
  std::optional<std::string> site_name = std::nullopt;

  bool operator==(const PageFields&) const = default;
};

// Compact JSON, keys url, final_url, title, description, image_url, site_name in this order;
// absent values are left out (never null).
std::string write_link_preview(const LinkPreview& preview);

// Title: og:title, else the title element, else twitter:title. Description: og:description, else
// twitter:description, else description. Image: og:image, else twitter:image. Site: og:site_name.
// Only the head (the first 32768 bytes, cut back to a character boundary) is looked at.
PageFields extract_link_preview(std::string_view page_text);

// The content of the first meta tag of the head whose property or name attribute equals key (any
// ASCII case, quoted with " or ' on both sides), entity-decoded and trimmed; tags whose content
// is unquoted, cut by ">" or empty are passed over.
std::optional<std::string> scan_meta_tags(std::string_view head, std::string_view key);

// One left-to-right pass: &amp; &lt; &gt; &quot; &apos; &nbsp; (the last as a plain space) and
// decimal / hexadecimal references to Unicode scalar values are replaced; anything else is copied.
// At most 10 characters after "&" are examined for the closing ";".
std::string decode_html_entities(std::string_view text);

// A copy with A-Z made a-z; every other byte as it was.
std::string ascii_lower(std::string_view text);

// Trimmed of Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

using LinkPreviewResult = std::expected<LinkPreview, std::string>;

// Fetches and scans one page. The transfer runs on the link fetcher's own thread (never on the
// caller's executor nor on the blocking pool); the caller resumes on its own executor. The error
// is the text the page shows ("HTTP 404", "request failed: ..." ...).
asio::awaitable<LinkPreviewResult> fetch_link_preview(std::string url);

// The command's answer: the compact JSON text of the preview, or the error text.
asio::awaitable<std::expected<std::string, std::string>> fetch_link_preview_reply(std::string url);

}  // namespace vantorile::desktop
