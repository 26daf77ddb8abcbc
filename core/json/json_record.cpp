/*
 * Reads JSON text with a forward cursor straight into records, enumerations, tagged variants or
 * nlohmann values, and writes records and variants through a Writer. Reader shares two pieces of
 * state between its methods: the cursor pos_ and the stack first_, with one flag per open
 * container. Containers are read in a fixed order: enter, next_key or next_element until false,
 * then leave. The first failure sticks and turns later reads into no-ops, so callers test ok() at
 * a few points only. The Engine functions match members or elements to a definition's fields, and
 * run wraps a whole read.
 */
#include "core/json/json_record.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/utf8.hpp"

namespace vantorile::core::json {

namespace {

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Encodes a code point in one to four bytes, chosen by range: U+20AC lies below 0x10000 and gives
// E2 82 AC. Lone surrogates are not checked here; parse_unicode_escape refuses them beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A string as the messages quote it: in double quotes, with quote, backslash and control
// characters escaped.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]) & 0xFF);  // C1 controls
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
}

// Three names or more become a comma list after "one of". The list must not be empty;
// unknown_variant handles that case itself.
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  return fmt::format("unknown variant `{}`, expected {}", text, one_of(names));
}

}  // namespace

Reader::Reader(std::string_view input, Options options) : in_(input), opt_(options) {}

void Reader::fail_at(std::size_t index, std::string_view message) {
  if (failed_) return;
  failed_ = true;
  error_.assign(message);
  if (!opt_.positions) return;
  // fail_peek at the end of input passes one more than the size; the limit makes it name the last
  // byte.
  index = std::min(index, in_.size());
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ += fmt::format(" at line {} column {}", line, index - line_start);
}

// pos_ already stands past the byte just read, so this names that byte.
void Reader::fail(std::string_view message) { fail_at(pos_, message); }

// Names the byte about to be read (the one-based column of the next byte).
void Reader::fail_peek(std::string_view message) { fail_at(pos_ + 1, message); }

// Skips whitespace but leaves the byte itself unread, so repeated calls give the same answer. The
// end is -1, which no byte can equal, as the cast yields 0 to 255.
int Reader::peek_byte() {
  while (pos_ < in_.size() && is_ws(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

// Classifies a value by its first byte alone: a t gives Bool even when the word turns out not to
// be true. After a failure it reports End, as if the input were used up.
Reader::Token Reader::peek() {
  if (failed_) return Token::End;
  switch (peek_byte()) {
    case -1:
      return Token::End;
    case 'n':
      return Token::Null;
    case 't':
    case 'f':
      return Token::Bool;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Token::Number;
    default:
      return Token::Other;
  }
}

// Expects the first letter to be consumed already. The byte after the word is not looked at: in
// "nullx" the x is left for the next read.
void Reader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= in_.size()) {
      fail("EOF while parsing a value");
      return;
    }
    // Advances before it compares, so the error names the byte that differs.
    if (in_[pos_++] != c) {
      fail("expected ident");
      return;
    }
  }
}

// At the opening quote.
std::string Reader::parse_string() {
  // Alternates between copying a plain run and handling the byte that stopped it: the closing
  // quote, an escape, or a raw control byte, which JSON forbids in strings.
  std::string out;
  ++pos_;
  for (;;) {
    if (!copy_plain_run(out)) return {};
    if (pos_ >= in_.size()) {
      fail("EOF while parsing a string");
      return {};
    }
    const char c = in_[pos_++];
    if (c == '"') return out;
    if (c != '\\') {
      fail("control character (\\u0000-\\u001F) found while parsing a string");
      return {};
    }
    if (!parse_escape(out)) return {};
  }
}

// Up to the next quote, backslash or control byte; false on a malformed UTF-8 sequence.
bool Reader::copy_plain_run(std::string& out) {
  const std::size_t run = pos_;
  while (pos_ < in_.size()) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const auto n = utf8_sequence(in_, pos_);
    if (n == 0) {
      // pos_ has not moved past the sequence, so adding one names its first byte.
      fail_at(pos_ + 1, "invalid unicode code point");
      return false;
    }
    pos_ += n;
  }
  // The whole run is appended at once, so a string without escapes needs a single append.
  out.append(in_, run, pos_ - run);
  return true;
}

// After the backslash.
bool Reader::parse_escape(std::string& out) {
  if (pos_ >= in_.size()) {
    fail("EOF while parsing a string");
    return false;
  }
  switch (in_[pos_++]) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      return parse_unicode_escape(out);
    default:
      fail("invalid escape");
      return false;
  }
}

// After "\u": one code unit, or a surrogate pair joined into one code point.
bool Reader::parse_unicode_escape(std::string& out) {
  std::uint32_t cp = 0;
  if (!parse_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    fail("lone leading surrogate in hex escape");
    return false;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
      if (pos_ < in_.size()) ++pos_;
      fail("unexpected end of hex escape");
      return false;
    }
    pos_ += 2;
    std::uint32_t lo = 0;
    if (!parse_hex4(lo)) return false;
    if (lo < 0xDC00 || lo > 0xDFFF) {
      fail("lone leading surrogate in hex escape");
      return false;
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

// Takes exactly four digits of either case: "00e9" builds 0, 0, 14, 233. With fewer than four
// bytes left it fails at the end of the input without looking at them.
bool Reader::parse_hex4(std::uint32_t& v) {
  if (pos_ + 4 > in_.size()) {
    pos_ = in_.size();
    fail("EOF while parsing a string");
    return false;
  }
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const char h = in_[pos_++];
    int d = -1;
    if (h >= '0' && h <= '9') d = h - '0';
    if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
    if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
    if (d < 0) {
      fail("invalid escape");
      return false;
    }
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// What parse_number has read of the text so far.
struct Reader::NumberScan {
  // The sign or first digit; float_number converts the text from here up to pos_.
  std::size_t start = 0;
  bool neg = false;
  std::uint64_t mant = 0;  // exact while !overflow
  bool overflow = false;
  // One past the last integer digit, from which float_number counts the integer digits.
  std::size_t int_end = 0;
  bool is_float = false;
  long long exp10 = 0;  // capped far beyond any double's range
};

// Also false past the end, so callers need no bounds check of their own.
bool Reader::digit_at(std::size_t i) const { return i < in_.size() && in_[i] >= '0' && in_[i] <= '9'; }

// At '-' or a digit. Integers stay integers while they fit; a fraction, an exponent, a negative
// zero or an integer too large for 64 bits make a double.
bool Reader::parse_number(Num& out) {
  NumberScan scan;
  scan.start = pos_;
  scan.neg = in_[pos_] == '-';
  if (scan.neg) ++pos_;
  // Each scan starts where the one before stopped, and the first failure ends the chain.
  if (!scan_integer_part(scan) || !scan_fraction(scan) || !scan_exponent(scan)) return false;
  // integer_number can still decline a negative number, which then goes through float_number from
  // the same text.
  if (!scan.is_float && integer_number(scan, out)) return true;
  return float_number(scan, out);
}

bool Reader::scan_integer_part(NumberScan& scan) {
  if (pos_ >= in_.size()) {
    fail("EOF while parsing a value");
    return false;
  }
  if (!digit_at(pos_)) {
    ++pos_;
    fail("invalid number");
    return false;
  }
  // A leading zero has to stand alone: "0.5" goes on to the fraction, while "01" is refused at the
  // 1.
  if (in_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) {
      fail_peek("invalid number");
      return false;
    }
  } else {
    while (digit_at(pos_)) {
      const auto d = static_cast<std::uint64_t>(in_[pos_] - '0');
      // Tests before multiplying whether the next digit still fits. With mant at
      // 1844674407370955161 a 5 gives the largest 64-bit value, while a 6 sets overflow. From then
      // on mant stands still, but the digits are still stepped over, since float_number needs the
      // full text.
      if (scan.mant > (std::numeric_limits<std::uint64_t>::max() - d) / 10) scan.overflow = true;
      if (!scan.overflow) scan.mant = scan.mant * 10 + d;
      ++pos_;
    }
  }
  scan.int_end = pos_;
  scan.is_float = scan.overflow;
  return true;
}

bool Reader::scan_fraction(NumberScan& scan) {
  // No fraction is a success that leaves pos_ alone. After a dot at least one digit must follow,
  // so "1." fails. The digits are not collected, as float_number reads the text again.
  if (pos_ >= in_.size() || in_[pos_] != '.') return true;
  ++pos_;
  if (!digit_at(pos_)) {
    fail_peek(pos_ < in_.size() ? "invalid number" : "EOF while parsing a value");
    return false;
  }
  while (digit_at(pos_)) ++pos_;
  scan.is_float = true;
  return true;
}

bool Reader::scan_exponent(NumberScan& scan) {
  if (pos_ >= in_.size() || (in_[pos_] != 'e' && in_[pos_] != 'E')) return true;
  ++pos_;
  bool exp_neg = false;
  if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) exp_neg = in_[pos_++] == '-';
  if (!digit_at(pos_)) {
    fail_peek(pos_ < in_.size() ? "invalid number" : "EOF while parsing a value");
    return false;
  }
  while (digit_at(pos_)) {
    // Growth stops once a billion is reached, so exp10 cannot exceed 9,999,999,999 however many
    // digits follow.
    if (scan.exp10 < 1'000'000'000) scan.exp10 = scan.exp10 * 10 + (in_[pos_] - '0');
    ++pos_;
  }
  if (exp_neg) scan.exp10 = -scan.exp10;
  scan.is_float = true;
  return true;
}

// False when the integer does not fit (or is a negative zero): it is read as a double then.
bool Reader::integer_number(const NumberScan& scan, Num& out) {
  if (!scan.neg) {
    out = {Num::U, scan.mant, 0, 0};
    return true;
  }
  // The negative range reaches one further than the positive one: a mant of 2^63 is accepted, and
  // 0 - mant in unsigned arithmetic gives the bits of the smallest int64. Zero is left to the
  // double, which keeps the sign of -0.
  if (scan.mant != 0 && scan.mant <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    out = {Num::I, 0, static_cast<std::int64_t>(0 - scan.mant), 0};
    return true;
  }
  return false;
}

bool Reader::float_number(const NumberScan& scan, Num& out) {
  double v = 0;
  // Converts the whole number text, so mant plays no part here. An out of range result does not
  // say whether the value was too large or too small.
  const auto res = std::from_chars(in_.data() + scan.start, in_.data() + pos_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range both ways: decide by the decimal magnitude of the first significant digit.
    const std::size_t sign = scan.neg ? 1 : 0;
    // For 1e400 this is 1 + 400 = 401, which is positive and refused. For 0.001e-400 it starts at
    // 1 - 400 = -399, and the three zeros lower it to -402, so the result is a zero that keeps its
    // sign.
    long long magnitude = static_cast<long long>(scan.int_end - scan.start - sign) + scan.exp10;
    std::size_t i = scan.start + sign;
    while (i < pos_ && (in_[i] == '0' || in_[i] == '.')) {
      if (in_[i] == '0') --magnitude;
      ++i;
    }
    if (magnitude > 0) {
      fail("number out of range");
      return false;
    }
    v = scan.neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc{} || !std::isfinite(v)) {
    fail("number out of range");
    return false;
  }
  out = {Num::F, 0, 0, v};
  return true;
}

void Reader::describe_number(const Num& n, std::string& out) const {
  switch (n.kind) {
    case Num::U:
      out += fmt::format("integer `{}`", n.u);
      break;
    case Num::I:
      out += fmt::format("integer `{}`", n.i);
      break;
    case Num::F:
      out += "floating point `";
      detail::append_float_plain(out, n.f);
      out += '`';
      break;
  }
}

// Called once the number is consumed, so the position named is that of its last byte.
void Reader::refuse_number(const Num& n, std::string_view refusal, std::string_view expected) {
  std::string what;
  describe_number(n, what);
  fail(fmt::format("{}: {}, expected {}", refusal, what, expected));
}

// Names what was found, as in: invalid type: string "5", expected a boolean. To do so it reads a
// scalar to its end, and a malformed one reports its own error instead. Arrays and objects are
// named by their bracket and not entered.
void Reader::invalid_type(std::string_view expected) {
  if (failed_) return;
  std::string what;
  switch (peek_byte()) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      what = "null";
      break;
    case 't':
      ++pos_;
      parse_ident("rue");
      what = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_ident("alse");
      what = "boolean `false`";
      break;
    case '"': {
      auto s = parse_string();
      what = "string ";
      append_quoted(what, s);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    case -1:
      fail_peek("EOF while parsing a value");
      return;
    default: {
      if (peek() != Token::Number) {
        fail_peek("expected value");
        return;
      }
      Num n{};
      if (!parse_number(n)) return;
      describe_number(n, what);
      break;
    }
  }
  if (failed_) return;
  fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

// An empty result can be an empty string or a failure; ok() tells them apart.
std::string Reader::string(std::string_view expected) {
  if (failed_) return {};
  if (peek_byte() != '"') {
    invalid_type(expected);
    return {};
  }
  return parse_string();
}

bool Reader::boolean() {
  if (failed_) return false;
  switch (peek_byte()) {
    case 't':
      ++pos_;
      parse_ident("rue");
      // parse_ident may have failed on a misspelt word, so true is returned only if the whole word
      // was there.
      return ok();
    case 'f':
      ++pos_;
      parse_ident("alse");
      return false;
    default:
      invalid_type("a boolean");
      return false;
  }
}

// Separates two refusals. A double is an invalid type, even a whole one like 5.0, and so are -0
// and integers beyond 64 bits, which parse_number turns into doubles. A negative integer or one
// above max is an invalid value.
std::uint64_t Reader::unsigned_int(std::uint64_t max, std::string_view expected) {
  if (failed_) return 0;
  if (peek() != Token::Number) {
    invalid_type(expected);
    return 0;
  }
  Num n{};
  if (!parse_number(n)) return 0;
  if (n.kind == Num::F) {
    refuse_number(n, "invalid type", expected);
    return 0;
  }
  if (n.kind == Num::I || n.u > max) {
    refuse_number(n, "invalid value", expected);
    return 0;
  }
  return n.u;
}

std::int64_t Reader::signed_int(std::int64_t min, std::int64_t max, std::string_view expected) {
  if (failed_) return 0;
  if (peek() != Token::Number) {
    invalid_type(expected);
    return 0;
  }
  Num n{};
  if (!parse_number(n)) return 0;
  if (n.kind == Num::F) {
    refuse_number(n, "invalid type", expected);
    return 0;
  }
  // Numbers without a minus sign arrive as Num::U and are compared with max alone, so min must not
  // be above zero and max must not be negative.
  const bool fits = n.kind == Num::I ? (n.i >= min && n.i <= max) : n.u <= static_cast<std::uint64_t>(max);
  if (!fits) {
    refuse_number(n, "invalid value", expected);
    return 0;
  }
  return n.kind == Num::I ? n.i : static_cast<std::int64_t>(n.u);
}

// Integers are accepted too, so 3 and 3.0 read alike; beyond 2^53 the conversion may round.
double Reader::number(std::string_view expected) {
  if (failed_) return 0;
  if (peek() != Token::Number) {
    invalid_type(expected);
    return 0;
  }
  Num n{};
  if (!parse_number(n)) return 0;
  switch (n.kind) {
    case Num::U:
      return static_cast<double>(n.u);
    case Num::I:
      return static_cast<double>(n.i);
    case Num::F:
      return n.f;
  }
  return 0;
}

// Leaves anything but a null unread for the caller's next call. False may also mean a misspelt
// null, in which case ok() is false as well.
bool Reader::null_if_present() {
  if (failed_ || peek_byte() != 'n') return false;
  ++pos_;
  parse_ident("ull");
  return ok();
}

// Steps over the opening bracket, which the caller has checked, and pushes the flag that says no
// member was read yet. The stack size is the depth, so this one test limits the recursion of skip,
// any and the record readers.
bool Reader::enter() {
  if (first_.size() >= static_cast<std::size_t>(kMaxDepth)) {
    fail_peek("recursion limit exceeded");
    return false;
  }
  ++pos_;
  first_.push_back(true);
  return true;
}

bool Reader::enter_object(std::string_view expected) {
  if (failed_) return false;
  if (peek_byte() != '{') {
    invalid_type(expected);
    return false;
  }
  return enter();
}

bool Reader::enter_array(std::string_view expected) {
  if (failed_) return false;
  if (peek_byte() != '[') {
    invalid_type(expected);
    return false;
  }
  return enter();
}

// Reads up to and including the key but not the colon, so that a caller can refuse a duplicate at
// the key itself. The closing brace stays unread for leave_object. False means the end or a
// failure.
bool Reader::next_key_only(std::string& key) {
  if (failed_) return false;
  int c = peek_byte();
  if (c == '}') return false;
  if (c == -1) {
    fail_peek("EOF while parsing an object");
    return false;
  }
  // Only the first member may come without a comma before it.
  if (first_.back()) {
    first_.back() = false;
  } else if (c == ',') {
    ++pos_;
    c = peek_byte();
  } else {
    fail_peek("expected `,` or `}`");
    return false;
  }
  if (c == '"') {
    key = parse_string();
    return ok();
  }
  // A brace here can only follow a comma, since an object that ends properly returned above.
  if (c == '}') {
    fail_peek("trailing comma");
  } else if (c == -1) {
    fail_peek("EOF while parsing a value");
  } else {
    fail_peek("key must be a string");
  }
  return false;
}

void Reader::colon() {
  if (failed_) return;
  const int c = peek_byte();
  if (c == ':') {
    ++pos_;
  } else if (c == -1) {
    fail_peek("EOF while parsing an object");
  } else {
    fail_peek("expected `:`");
  }
}

bool Reader::next_key(std::string& key) {
  if (!next_key_only(key)) return false;
  colon();
  return ok();
}

// Pops the flag enter pushed. The two have to pair up, or the outer container would apply the
// comma rule with the wrong flag.
void Reader::leave_object() {
  if (failed_) return;
  const int c = peek_byte();
  if (c == '}') {
    ++pos_;
    first_.pop_back();
  } else if (c == ',') {
    fail_peek("trailing comma");
  } else if (c == -1) {
    fail_peek("EOF while parsing an object");
  } else {
    fail_peek("trailing characters");
  }
}

// Stops in front of the element, which the caller must read or skip before the next call;
// otherwise that call finds a value where it wants a comma. The closing bracket is left for
// end_seq.
bool Reader::next_element() {
  if (failed_) return false;
  int c = peek_byte();
  if (c == ']') return false;
  if (c == -1) {
    fail_peek("EOF while parsing a list");
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
  } else if (c == ',') {
    ++pos_;
    c = peek_byte();
  } else {
    fail_peek("expected `,` or `]`");
    return false;
  }
  if (c == ']') {
    fail_peek("trailing comma");
    return false;
  }
  if (c == -1) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  return true;
}

// The end of an array whose reader may have stopped before its last element.
void Reader::end_seq() {
  if (failed_) return;
  int c = peek_byte();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return;
  }
  // Elements remain. The byte after the comma picks the message: [1,] has a trailing comma, while
  // [1,2] left after the 1 has trailing characters.
  if (c == ',' && !first_.back()) {
    ++pos_;
    c = peek_byte();
    fail_peek(c == ']' ? "trailing comma" : "trailing characters");
    return;
  }
  if (c == -1) {
    fail_peek("EOF while parsing a list");
  } else {
    fail_peek("trailing characters");
  }
}

void Reader::leave_array() { end_seq(); }

// Passes over one value with the same syntax and depth checks as the readers, so an ignored member
// still has to be valid JSON.
void Reader::skip() {
  if (failed_) return;
  switch (peek_byte()) {
    case '{': {
      if (!enter()) return;
      std::string key;
      while (next_key(key)) skip();
      leave_object();
      return;
    }
    case '[':
      if (!enter()) return;
      while (next_element()) skip();
      leave_array();
      return;
    case '"':
      parse_string();
      return;
    case 'n':
      ++pos_;
      parse_ident("ull");
      return;
    case 't':
      ++pos_;
      parse_ident("rue");
      return;
    case 'f':
      ++pos_;
      parse_ident("alse");
      return;
    case -1:
      fail_peek("EOF while parsing a value");
      return;
    default: {
      if (peek() != Token::Number) {
        fail_peek("expected value");
        return;
      }
      Num n{};
      parse_number(n);
      return;
    }
  }
}

void Reader::any(nlohmann::json& out) {
  // Set first, so a JSON null needs no assignment below and out holds no earlier value after a
  // failure.
  out = nullptr;
  if (failed_) return;
  switch (peek_byte()) {
    case '{': {
      if (!enter()) return;
      out = nlohmann::json::object();
      std::string key;
      while (next_key(key)) {
        nlohmann::json v;
        any(v);
        if (!ok()) return;
        // The last of several equal keys wins: {"a":1,"a":2} gives 2. Engine::read_object refuses
        // a repeated field instead.
        out[key] = std::move(v);
      }
      leave_object();
      return;
    }
    case '[': {
      if (!enter()) return;
      out = nlohmann::json::array();
      while (next_element()) {
        nlohmann::json v;
        any(v);
        if (!ok()) return;
        out.push_back(std::move(v));
      }
      leave_array();
      return;
    }
    case '"':
      out = parse_string();
      return;
    case 'n':
      ++pos_;
      parse_ident("ull");
      return;
    case 't':
      ++pos_;
      parse_ident("rue");
      out = true;
      return;
    case 'f':
      ++pos_;
      parse_ident("alse");
      out = false;
      return;
    case -1:
      fail_peek("EOF while parsing a value");
      return;
    default: {
      if (peek() != Token::Number) {
        fail_peek("expected value");
        return;
      }
      Num n{};
      if (!parse_number(n)) return;
      // Keeps the three kinds apart, so integers do not pass through a double and lose digits.
      switch (n.kind) {
        case Num::U:
          out = n.u;
          break;
        case Num::I:
          out = n.i;
          break;
        case Num::F:
          out = n.f;
          break;
      }
      return;
    }
  }
}

// The reading methods stop at the end of their value, so text left after the outermost one is
// found only here.
void Reader::finish() {
  if (failed_) return;
  if (peek_byte() != -1) fail_peek("trailing characters");
}

// ---------------------------------------------------------------------------------------------
// Records, enumerations and tagged variants.

void detail::RecordBase::finish_names(std::string_view name) {
  // Has to run after the fields are added, because the array text counts them.
  expected = fmt::format("struct {}", name);
  array_expected = fmt::format("struct {} with {} element{}", name, fields.size(), fields.size() == 1 ? "" : "s");
}

// The steps shared by records and tagged variants. Records travel as void pointers, so the caller
// must pair each one with the definition of its own type; nothing here checks it.
struct detail::Engine {
  // Also gives the field's position, which indexes the caller's seen flags. For an unknown key it
  // returns null and leaves index alone.
  static const FieldBase* find(const RecordBase& def, std::string_view key, std::size_t& index) {
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
      if (def.fields[i]->key == key) {
        index = i;
        return def.fields[i].get();
      }
    }
    return nullptr;
  }

  // Goes by the order of the definition, so with several fields missing the one reported does not
  // depend on the input's order.
  static void check_missing(Reader& r, const RecordBase& def, const std::vector<bool>& seen) {
    if (!r.ok()) return;
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
      if (!seen[i] && def.fields[i]->presence == Presence::Required) {
        r.fail(fmt::format("missing field `{}`", def.fields[i]->key));
        return;
      }
    }
  }

  // The fields of `def` from the remaining elements of an array already entered; `read_before`
  // elements were taken by the caller (a tag).
  static void read_elements(Reader& r, const RecordBase& def, void* record, std::size_t read_before,
                            const std::string& expected_len) {
    // Starts with the elements the caller took, so messages give the length of the whole array: a
    // tag and one field make 2.
    std::size_t count = read_before;
    bool exhausted = false;
    for (const auto& f : def.fields) {
      if (!exhausted && r.next_element()) {
        f->read(r, record);
        if (!r.ok()) return;
        ++count;
        continue;
      }
      if (!r.ok()) return;
      exhausted = true;
      // An OptionalKey field may be missing from an object, but in an array its element must be
      // there. Once exhausted is set, the loop only looks for such fields.
      if (f->presence == Presence::Required || f->presence == Presence::OptionalKey) {
        // Consumes the closing bracket first, so the error names the end of the array.
        r.end_seq();
        r.fail(fmt::format("invalid length {}, expected {}", count, expected_len));
        return;
      }
    }
    // Counts surplus elements: two fields given four elements fail with length 4. Without the
    // option end_seq reports them as trailing characters.
    if (r.opt_.excess_as_length && !exhausted) {
      std::size_t extra = 0;
      while (r.next_element()) {
        r.skip();
        ++extra;
      }
      if (!r.ok()) return;
      if (extra > 0) {
        r.end_seq();
        r.fail(fmt::format("invalid length {}, expected fewer elements in array", count + extra));
        return;
      }
    }
    r.end_seq();
  }

  static void read_object(Reader& r, const RecordBase& def, void* record) {
    std::vector<bool> seen(def.fields.size(), false);
    std::string key;
    while (r.next_key_only(key)) {
      std::size_t i = 0;
      const FieldBase* f = find(def, key, i);
      // Tested before the colon is read, so the error names the end of the repeated key.
      if (f != nullptr && seen[i]) {
        r.fail(fmt::format("duplicate field `{}`", f->key));
        return;
      }
      r.colon();
      // Unknown members are skipped, so a record accepts fields it does not define.
      if (f == nullptr) {
        r.skip();
        continue;
      }
      // Needs no test of ok() here: after a failure next_key_only returns false and the calls
      // below do nothing.
      f->read(r, record);
      seen[i] = true;
    }
    r.leave_object();
    check_missing(r, def, seen);
  }

  static void write_members(Writer& w, const RecordBase& def, const void* record) {
    for (const auto& f : def.fields) {
      const bool optional = f->presence == Presence::Optional || f->presence == Presence::OptionalKey;
      // Only an absent optional field marked Omit is left out. Any other field gets its key, and
      // its write decides what stands for an absent value.
      if (optional && f->absent == Absent::Omit && f->is_absent(record)) continue;
      w.key(f->key);
      f->write(w, record);
    }
  }

  // Sets variant only on a match, so callers must test ok() before they use it as an index.
  static void read_variant_tag(Reader& r, const TaggedBase& def, std::size_t& variant) {
    if (r.peek_byte() != '"') {
      r.invalid_type("variant identifier");
      return;
    }
    const auto text = r.parse_string();
    if (!r.ok()) return;
    for (std::size_t i = 0; i < def.variants.size(); ++i) {
      if (def.variants[i].tag == text) {
        variant = i;
        return;
      }
    }
    std::vector<std::string_view> tags;
    for (const auto& v : def.variants) tags.push_back(v.tag);
    r.fail(unknown_variant(text, tags));
  }
};

// An array is taken, with its elements matched to fields by position, only if array_form allows
// it; otherwise it is refused as a sequence.
void detail::read_record(Reader& r, const RecordBase& def, void* record) {
  if (!r.ok()) return;
  const int c = r.peek_byte();
  if (c == '{') {
    if (!r.enter()) return;
    Engine::read_object(r, def, record);
  } else if (c == '[' && def.array_form) {
    if (!r.enter()) return;
    Engine::read_elements(r, def, record, 0, def.array_expected);
  } else {
    r.invalid_type(def.expected);
  }
}

void detail::write_record(Writer& w, const RecordBase& def, const void* record) {
  w.begin_object();
  Engine::write_members(w, def, record);
  w.end_object();
}

// Returns the position of the text in def.texts. Failure also gives 0, so the result counts only
// while ok() holds.
std::size_t detail::read_enum(Reader& r, const EnumBase& def) {
  if (!r.ok()) return 0;
  auto lookup = [&](const std::string& text) -> std::size_t {
    for (std::size_t i = 0; i < def.texts.size(); ++i) {
      if (def.texts[i] == text) return i;
    }
    r.fail(unknown_variant(text, def.texts));
    return 0;
  };
  const int c = r.peek_byte();
  if (c == '"') {
    const auto text = r.parse_string();
    if (!r.ok()) return 0;
    return lookup(text);
  }
  // The object form has the variant's text as its one key and null as the value: {"a":null} reads
  // like "a".
  if (c == '{' && def.unit_object) {
    if (!r.enter()) return 0;
    std::string key;
    if (!r.next_key_only(key)) {
      if (!r.ok()) return 0;
      r.leave_object();
      r.fail("invalid value: map, expected map with a single key");
      return 0;
    }
    // After a failed lookup the next calls do nothing, and the ok() test below returns.
    const std::size_t index = lookup(key);
    r.colon();
    if (!r.null_if_present() && r.ok()) r.invalid_type("unit");
    if (!r.ok()) return 0;
    if (r.peek_byte() != '}') {
      r.fail_peek("invalid value: map, expected map with a single key");
      return 0;
    }
    r.leave_object();
    return index;
  }
  r.invalid_type(def.expected);
  return 0;
}

// In an array the tag has to come first. In an object it may stand anywhere, so a first pass notes
// where each other member starts and skips it, and a second pass reads the members as fields once
// the variant is known.
void detail::read_tagged(Reader& r, const TaggedBase& def, void* value) {
  if (!r.ok()) return;
  const int c = r.peek_byte();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t variant = kNone;
  if (c == '[') {
    if (!r.enter()) return;
    if (!r.next_element()) {
      if (!r.ok()) return;
      r.end_seq();
      r.fail(fmt::format("missing field `{}`", def.tag_key));
      return;
    }
    Engine::read_variant_tag(r, def, variant);
    if (!r.ok()) return;
    const auto& v = def.variants[variant];
    // One more than the fields, for the tag: three fields give "with 4 elements". The 1 passed
    // below as read_before matches it.
    const auto expected_len = fmt::format("{} with {} elements", v.record->expected, v.record->fields.size() + 1);
    Engine::read_elements(r, *v.record, v.emplace(value), 1, expected_len);
    return;
  }
  if (c != '{') {
    r.invalid_type(def.expected);
    return;
  }
  if (!r.enter()) return;
  struct SetAside {
    std::string key;
    Reader::Mark mark;
  };
  std::vector<SetAside> members;
  std::string key;
  while (r.next_key_only(key)) {
    if (key == def.tag_key) {
      if (variant != kNone) {
        r.fail(fmt::format("duplicate field `{}`", def.tag_key));
        return;
      }
      r.colon();
      Engine::read_variant_tag(r, def, variant);
      continue;
    }
    r.colon();
    // Notes the start of the value and the depth there before skip passes it. key is moved from,
    // and next_key_only assigns it afresh.
    members.push_back({std::move(key), {r.pos_, r.first_.size()}});
    r.skip();
  }
  r.leave_object();
  // By now the whole object has passed as JSON, so a syntax error anywhere in it comes before a
  // missing tag.
  if (!r.ok()) return;
  if (variant == kNone) {
    r.fail(fmt::format("missing field `{}`", def.tag_key));
    return;
  }
  // Second pass over the members set aside, as the fields of the chosen variant.
  const auto& v = def.variants[variant];
  void* record = v.emplace(value);
  // Past the closing brace, where the reader has to stand again for whatever encloses this value.
  const Reader::Mark end{r.pos_, r.first_.size()};
  std::vector<bool> seen(v.record->fields.size(), false);
  for (const auto& m : members) {
    std::size_t i = 0;
    const FieldBase* f = Engine::find(*v.record, m.key, i);
    if (f == nullptr) continue;
    if (seen[i]) {
      // Returns to the end of the object, so the error does not name the field read last.
      r.pos_ = end.pos;
      r.fail(fmt::format("duplicate field `{}`", f->key));
      return;
    }
    r.pos_ = m.mark.pos;
    // leave_object has popped this object's flag. Growing the stack back to the noted depth makes
    // nested containers count against the limit as they did in the first pass.
    r.first_.resize(m.mark.depth, false);
    f->read(r, record);
    if (!r.ok()) return;
    seen[i] = true;
  }
  r.pos_ = end.pos;
  // Drops the flag that the jumps put back, so the enclosing container finds its own on top.
  r.first_.resize(end.depth);
  Engine::check_missing(r, *v.record, seen);
}

// Writes the first variant that get_if finds, with the tag as first member and the fields beside
// it in the same object. If none is found the value is written as null.
void detail::write_tagged(Writer& w, const TaggedBase& def, const void* value) {
  for (const auto& v : def.variants) {
    const void* alt = v.get_if(value);
    if (alt == nullptr) continue;
    w.begin_object();
    w.key(def.tag_key);
    w.string(v.tag);
    Engine::write_members(w, *v.record, alt);
    w.end_object();
    return;
  }
  w.null();
}

// fn reads one value and hands it over through ctx. finish can follow without a test, as it does
// nothing after a failure.
VoidResult detail::run(std::string_view bytes, void* ctx, void (*fn)(Reader&, void*)) {
  Reader r(bytes);
  fn(r, ctx);
  r.finish();
  if (!r.ok()) return fail(CoreError::json(r.error()));
  return {};
}

VoidResult detail::run(const nlohmann::json& value, void* ctx, void (*fn)(Reader&, void*)) {
  // The value is read back from its own compact text; positions in it would name nothing the
  // caller wrote, so messages carry none.
  const std::string text = write_json(value);
  // text has to outlive r, which reads from it. The second option makes read_elements state a
  // length for surplus elements.
  Reader r(text, Reader::Options{.positions = false, .excess_as_length = true});
  fn(r, ctx);
  r.finish();
  if (!r.ok()) return fail(CoreError::json(r.error()));
  return {};
}

Result<nlohmann::json> parse_json(std::string_view bytes) { return read_json<nlohmann::json>(bytes); }

}  // namespace vantorile::core::json
