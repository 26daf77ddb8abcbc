/*
 * Builds compact JSON by appending to a string the caller owns. Writer calls that start a value or
 * key let before_value() add a pending comma, and need_comma_ carries that state from call to
 * call: cleared after an opening bracket or a key, set after a finished value or closing bracket.
 * Nesting is not checked, so callers must pair begin and end calls and write a key before each
 * object member. Number and string formatting sits in append functions that need no Writer.
 */
#include "core/json/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorile::core::json {

namespace {

// Shortest round-trip decimal digits of a finite, non-zero |v| and the exponent e such that
// v = 0.d1d2d3... x 10^e.
void shortest_digits(double v, std::string& digits, int& point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // d.ddde[+-]xx
  const auto e_pos = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars rejects a leading plus, so it is stepped over; a minus is left for it to parse.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // Scientific form has one digit before the point, this form none: 123.4 is 1.234e+02, giving
  // digits 1234 and point 3.
  point = exp10 + 1;
}

}  // namespace

void append_json_number(std::string& out, double v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) out += '-';
  // shortest_digits() needs a non-zero value. The sign is already out, so negative zero becomes
  // -0.0.
  if (v == 0) {
    out += "0.0";
    return;
  }
  std::string d;
  int kk = 0;
  shortest_digits(v, d, kk);
  const int length = static_cast<int>(d.size());
  const int k = kk - length;
  // k counts the zeros to add: 1200 has digits 12, kk 4 and k 2, giving 1200.0. At 1e16 kk is 17,
  // so the exponent form takes over.
  if (k >= 0 && kk <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(d, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4 and gets four zeros here; 0.000001 has kk -5 and is written 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out += d[0];
    if (length > 1) {
      out += '.';
      out.append(d, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

// Never uses an exponent, so 1e20 is written out with all its zeros. NaN and inf are not valid
// JSON, so this text is not for JSON output.
void detail::append_float_plain(std::string& out, double v) {
  // Tested before the sign, so a negative NaN prints without a minus.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  std::string d;
  int point = 0;
  shortest_digits(v, d, point);
  const int length = static_cast<int>(d.size());
  if (point >= length) {
    out += d;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0) {
    out.append(d, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d;
  }
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up are copied unchanged, so UTF-8 passes through without being validated.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
  }
  // When the last byte was escaped, run equals s.size() and this appends nothing.
  out.append(s, run);
  out += '"';
}

void Writer::before_value() {
  if (need_comma_) out_ += ',';
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
}

void Writer::end_object() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
}

void Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  // The member's value follows the colon directly; a set flag would put a comma between them.
  need_comma_ = false;
}

void Writer::null() {
  before_value();
  out_ += "null";
  need_comma_ = true;
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  need_comma_ = true;
}

void Writer::unsigned_int(std::uint64_t v) {
  before_value();
  // The longest 64-bit integers, signed or unsigned, take 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  need_comma_ = true;
}

void Writer::signed_int(std::int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  need_comma_ = true;
}

void Writer::number(double v) {
  before_value();
  append_json_number(out_, v);
  need_comma_ = true;
}

void Writer::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
  need_comma_ = true;
}

void Writer::value(const nlohmann::json& root) {
  using V = nlohmann::json::value_t;
  // Iterative, so a deeply nested value cannot exhaust the stack.
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Frame> stack;
  const nlohmann::json* v = &root;
  for (;;) {
    // A null v means no value is waiting, so the loop resumes the innermost open container.
    if (v != nullptr) {
      switch (v->type()) {
        case V::object:
          begin_object();
          stack.push_back({v, v->cbegin()});
          break;
        case V::array:
          begin_array();
          stack.push_back({v, v->cbegin()});
          break;
        case V::string:
          string(v->get_ref<const std::string&>());
          break;
        case V::boolean:
          boolean(v->get<bool>());
          break;
        case V::number_unsigned:
          unsigned_int(v->get<std::uint64_t>());
          break;
        case V::number_integer:
          signed_int(v->get<std::int64_t>());
          break;
        case V::number_float:
          number(v->get<double>());
          break;
        case V::null:
        // Binary and discarded values have no JSON form and are written as null.
        case V::binary:
        case V::discarded:
          null();
          break;
      }
      v = nullptr;
    }
    if (stack.empty()) return;
    // Fetched anew each round, because a push_back may move the frames.
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        end_object();
      } else {
        end_array();
      }
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) key(top.next.key());
    v = &*top.next;
    // Advanced before the child is written, so the frame already points at the next sibling when
    // the child's own frame is popped.
    ++top.next;
  }
}

std::string write_json(const nlohmann::json& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace vantorile::core::json
