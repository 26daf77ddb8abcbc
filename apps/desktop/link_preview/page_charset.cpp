/*
 * Finds which charset a fetched page declares and turns its bytes into UTF-8. The two public
 * functions run in sequence: declared_charset yields a lower-case label or nothing, and
 * page_text_utf8 takes that label to choose between iconv and a lossy UTF-8 read. Label matching
 * here is case-sensitive, so a label from elsewhere must already be lower case.
 */
#include "apps/desktop/link_preview/page_charset.hpp"

#include <cerrno>
#include <iconv.h>

#include "apps/desktop/link_preview/link_preview.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::desktop {

namespace {

constexpr std::size_t kMetaScanBytes = 1024;

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
}

// The label after "charset=" at `at` in lower-case text, quotes and blanks skipped.
std::optional<std::string> label_at(std::string_view lower, std::size_t at) {
  std::size_t i = at + std::string_view("charset=").size();
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '"' || lower[i] == '\'')) ++i;
  std::size_t end = i;
  while (end < lower.size() && is_label_char(lower[end])) ++end;
  // An empty label counts as none, so the callers go on to the next meta tag or source. For
  // charset="gbk" the quote is skipped and the label ends at the closing quote.
  if (end == i) return std::nullopt;
  return std::string(lower.substr(i, end - i));
}

std::optional<std::string> meta_charset(std::string_view body) {
  const std::string lower = ascii_lower(body.substr(0, kMetaScanBytes));
  for (std::size_t pos = lower.find("<meta"); pos != std::string::npos; pos = lower.find("<meta", pos + 1)) {
    const std::size_t end = lower.find('>', pos);
    // The tag stops before ">", so "charset=" in later page text is not taken for its attribute.
    // Without a ">" it runs to the end of the scanned bytes.
    const std::string_view tag =
        std::string_view(lower).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const std::size_t at = tag.find("charset=");
    if (at != std::string_view::npos) {
      if (auto label = label_at(tag, at)) return label;
    }
  }
  return std::nullopt;
}

// The iconv name for a label; pages labelled Latin-1 or ASCII are windows-1252 in practice, and
// GB18030 reads every GB2312 and GBK page.
std::string iconv_name(const std::string& label) {
  if (label == "iso-8859-1" || label == "latin1" || label == "l1" || label == "us-ascii" || label == "ascii" ||
      label == "iso8859-1" || label == "windows-1252" || label == "cp1252") {
    return "WINDOWS-1252";
  }
  if (label == "gb2312" || label == "gbk" || label == "x-gbk" || label == "gb_2312-80" || label == "gb18030") {
    return "GB18030";
  }
  if (label == "big5-hkscs" || label == "x-x-big5") return "BIG5-HKSCS";
  // Other labels go to iconv unchanged; if iconv_open refuses one, the page is read as UTF-8.
  return label;
}

bool is_utf8_label(const std::string& label) {
  return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8";
}

}  // namespace

std::optional<std::string> declared_charset(std::string_view content_type, std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (body.starts_with("\xFF\xFE")) return "utf-16le";
  if (body.starts_with("\xFE\xFF")) return "utf-16be";
  const std::string lower = ascii_lower(content_type);
  if (const std::size_t at = lower.find("charset="); at != std::string::npos) {
    if (auto label = label_at(lower, at)) return label;
  }
  return meta_charset(body);
}

std::string page_text_utf8(std::string_view body, const std::optional<std::string>& charset) {
  if (!charset || is_utf8_label(*charset)) return core::lossy_utf8(body);
  std::string_view in = body;
  // With the byte order named in the charset, iconv would convert the mark into a U+FEFF character
  // at the start of the text.
  if (*charset == "utf-16le" && in.starts_with("\xFF\xFE")) in.remove_prefix(2);
  if (*charset == "utf-16be" && in.starts_with("\xFE\xFF")) in.remove_prefix(2);
  iconv_t cd = ::iconv_open("UTF-8", iconv_name(*charset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return core::lossy_utf8(body);
  std::string out;
  out.reserve(in.size() * 2 + 16);
  char buffer[4096];
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    // iconv advances src and left past what it converted, so each round resumes there. Output
    // written before an error is still appended.
    const std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r != static_cast<std::size_t>(-1)) continue;
    // Only the 4096-byte buffer was full; the next round starts with it empty, and no input is
    // skipped.
    if (errno == E2BIG) continue;
    // A sequence that does not convert, or one cut off at the end: one replacement, one byte on.
    out += core::kUtf8Replacement;
    // At least one byte is left here. A lone GB18030 lead byte at the end gives one U+FFFD, left
    // drops from 1 to 0, and the loop ends.
    ++src;
    --left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace vantorile::desktop
