#pragma once
// The text of a fetched page: its bytes read in the charset the page declares.

#include <optional>
#include <string>
#include <string_view>

namespace vantorile::desktop {

// The charset a page declares, lower case: a byte order mark, else the charset parameter of its
// Content-Type header, else a meta tag (charset or http-equiv Content-Type) in its first 1024
// bytes; none when nothing names one.
std::optional<std::string> declared_charset(std::string_view content_type, std::string_view body);

// The body as UTF-8: converted from the charset with iconv, a sequence that does not convert
// becoming U+FFFD; without a charset, for UTF-8 and for a charset iconv does not know, the bytes
// are read as UTF-8 (invalid ones replaced).
std::string page_text_utf8(std::string_view body, const std::optional<std::string>& charset);

}  // namespace vantorile::desktop
