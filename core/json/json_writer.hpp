#pragma once
// Compact JSON writing as every peer expects it: no white space, strings escaping only the quotation
// mark, the backslash and control characters below 0x20, everything else (non-ASCII included) as raw
// UTF-8. Generic values (nlohmann::json) are written with object keys in ascending byte order; typed
// records go through json_record.hpp, which writes their keys in declaration order.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantorile::core::json {

// Appends to a string. Commas are placed automatically: call key() before each member value of an
// object, nothing before an array element.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  // Shortest text that reads back as the same double ("1.5", "42425.0", "1e300"); null when not finite.
  void number(double v);
  void string(std::string_view v);
  // Any JSON value; objects with their keys in ascending byte order, at any depth.
  void value(const nlohmann::json& v);

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  bool need_comma_ = false;
};

// A generic value as compact text, keys sorted.
std::string write_json(const nlohmann::json& v);

// The quoted, escaped JSON form of a string.
void append_json_string(std::string& out, std::string_view s);

// The text of a double as written in JSON ("1.5", "42425.0", "1e300", "-0.0"); non-finite gives "null".
void append_json_number(std::string& out, double v);

namespace detail {
// A finite double in plain decimal without exponent, with at least one fraction digit ("1.0",
// "100000000000000000000.0", "0.0000001"): how the reader's messages show a number.
void append_float_plain(std::string& out, double v);
}  // namespace detail

}  // namespace vantorile::core::json
