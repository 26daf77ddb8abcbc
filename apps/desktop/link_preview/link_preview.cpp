#include "apps/desktop/link_preview/link_preview.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "apps/desktop/link_preview/link_fetcher.hpp"
#include "core/base/utf8.hpp"
#include "core/json/json_writer.hpp"

namespace vantorile::desktop {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the character at text[i]; a byte that starts no valid sequence counts as one.
std::size_t char_length(std::string_view text, std::size_t i) {
  const std::size_t n = core::utf8_sequence(text, i);
  return n == 0 ? 1 : n;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An unsigned 32-bit number in the given base, a leading "+" allowed; nothing when empty,
// malformed or too large.
std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The replacement of one reference name (the text between "&" and ";"), or nothing.
std::optional<std::string> resolve_reference(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamed{
      {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}}};
  for (const auto& [n, v] : kNamed) {
    if (name == n) return std::string(v);
  }
  if (name.empty() || name.front() != '#') return std::nullopt;
  std::optional<std::uint32_t> cp;
  if (name.size() >= 2 && (name[1] == 'x' || name[1] == 'X'))
    cp = parse_u32(name.substr(2), 16);
  else
    cp = parse_u32(name.substr(1), 10);
  if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
  std::string out;
  append_utf8(out, *cp);
  return out;
}

std::optional<std::string> decoded_trimmed(std::string_view raw) {
  const std::string decoded = decode_html_entities(raw);
  const std::string_view trimmed = trim_unicode_space(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The content value of one matching tag, or nothing (unquoted, cut by the tag's end, empty).
std::optional<std::string> content_of(std::string_view tag, std::string_view tag_lower) {
  static constexpr std::string_view kContent = "content=";
  std::size_t at = 0;
  while (true) {
    at = tag_lower.find(kContent, at);
    if (at == std::string_view::npos) return std::nullopt;
    const char before = at == 0 ? '\0' : tag_lower[at - 1];
    if (before == ' ' || before == '\t' || before == '\r' || before == '\n' || before == '<') break;
    at += kContent.size();
  }
  const std::size_t quote_at = at + kContent.size();
  if (quote_at >= tag.size() || (tag[quote_at] != '"' && tag[quote_at] != '\'')) return std::nullopt;
  const std::size_t close = tag.find(tag[quote_at], quote_at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return decoded_trimmed(tag.substr(quote_at + 1, close - quote_at - 1));
}

std::optional<std::string> first_meta(std::string_view head, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto v = scan_meta_tags(head, key)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> element_title(std::string_view head) {
  const std::string lower = ascii_lower(head);
  const std::size_t open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  const std::size_t close = lower.find("</title>", gt + 1);
  if (close == std::string::npos) return std::nullopt;
  return decoded_trimmed(head.substr(gt + 1, close - gt - 1));
}

void optional_member(core::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const std::size_t n = core::utf8_sequence(text, begin, &cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const std::size_t n = core::utf8_sequence(text, start, &cp);
    if (n != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      const std::size_t n = char_length(text, i);
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t semicolon = std::string_view::npos;
    for (int examined = 0; examined < 10 && j < text.size(); ++examined) {
      if (text[j] == ';') {
        semicolon = j;
        break;
      }
      j += char_length(text, j);
    }
    if (semicolon == std::string_view::npos) {
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (auto v = resolve_reference(text.substr(i + 1, semicolon - i - 1)))
      out += *v;
    else
      out.append(text.substr(i, semicolon + 1 - i));
    i = semicolon + 1;
  }
  return out;
}

std::optional<std::string> scan_meta_tags(std::string_view head, std::string_view key) {
  const std::string lower = ascii_lower(head);
  const std::string key_lower = ascii_lower(key);
  const std::array<std::string, 4> forms{"property=\"" + key_lower + "\"", "property='" + key_lower + "'",
                                         "name=\"" + key_lower + "\"", "name='" + key_lower + "'"};
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = lower.find("<meta", pos);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = lower.find('>', start);
    if (end == std::string::npos) return std::nullopt;
    pos = end + 1;
    const std::string_view tag_lower = std::string_view(lower).substr(start, end + 1 - start);
    bool matches = false;
    for (const auto& f : forms) matches = matches || tag_lower.find(f) != std::string_view::npos;
    if (!matches) continue;
    if (auto v = content_of(head.substr(start, end + 1 - start), tag_lower)) return v;
  }
}

PageFields extract_link_preview(std::string_view page_text) {
  std::size_t head_end = std::min(page_text.size(), kLinkPreviewHeadLimit);
  // End on a character boundary: a character that byte 32768 falls into is left out.
  while (head_end < page_text.size() && head_end > 0 &&
         (static_cast<unsigned char>(page_text[head_end]) & 0xC0) == 0x80) {
    --head_end;
  }
  const std::string_view head = page_text.substr(0, head_end);

  PageFields f;
  f.title = scan_meta_tags(head, "og:title");
  if (!f.title) f.title = element_title(head);
  if (!f.title) f.title = scan_meta_tags(head, "twitter:title");
  f.description = first_meta(head, {"og:description", "twitter:description", "description"});
  f.image_url = first_meta(head, {"og:image", "twitter:image"});
  f.site_name = scan_meta_tags(head, "og:site_name");
  return f;
}

std::string write_link_preview(const LinkPreview& preview) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object();
  w.key("url");
  w.string(preview.url);
  optional_member(w, "final_url", preview.final_url);
  optional_member(w, "title", preview.title);
  optional_member(w, "description", preview.description);
  optional_member(w, "image_url", preview.image_url);
  optional_member(w, "site_name", preview.site_name);
  w.end_object();
  return out;
}

asio::awaitable<LinkPreviewResult> fetch_link_preview(std::string url) {
  co_return co_await default_link_fetcher().fetch(std::move(url));
}

asio::awaitable<std::expected<std::string, std::string>> fetch_link_preview_reply(std::string url) {
  LinkPreviewResult r = co_await fetch_link_preview(std::move(url));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return write_link_preview(*r);
}

}  // namespace vantorile::desktop
