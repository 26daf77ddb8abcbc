#pragma once
// The one strict reader (and the matching writer) for typed JSON records received from peers or read
// from files.
//
// Reading rules, the same for every record: white space around the value, nothing else after it
// ("trailing characters"); object keys matched exactly, unknown keys skipped whatever their value,
// a known key given twice refused ("duplicate field `x`"), the first missing required key in
// declaration order refused ("missing field `x`"); the record also accepted as an array of its values
// in declaration order ("invalid length 5, expected struct X with 8 elements"); integers range-checked
// by field width ("invalid value: integer `70000`, expected u16"), fractions and exponents refused
// ("invalid type: floating point `1.5`, expected u16"); arrays and objects nested at most 127 deep.
// Messages end with " at line L column C" when read from bytes.
//
// Declaring a record: declare the hook next to the type (the header), define it in the .cpp:
//
//   struct EndFile { std::string task_id; std::uint32_t file_seq = 0; bool ok = false; };
//   const json::RecordDef<EndFile>& json_record(std::type_identity<EndFile>);
//
//   const json::RecordDef<EndFile>& json_record(std::type_identity<EndFile>) {
//     static const auto def = json::RecordDef<EndFile>("EndFile")   // messages say "struct EndFile"
//                                 .required("task_id", &EndFile::task_id)
//                                 .required("file_seq", &EndFile::file_seq)
//                                 .required("ok", &EndFile::ok);
//     return def;
//   }
//   Result<EndFile> e = json::read_json<EndFile>(body);   // bytes; or a parsed nlohmann::json
//   std::string text = json::write_json(end_file);        // {"task_id":"t","file_seq":1,"ok":true}
//
// Fields: required (missing key refused), defaulted (missing key, or array element left off at the
// end, keeps the member's initial value), optional (std::optional member; missing or null is absent;
// on write left out, or written as null with Absent::WriteNull).
// Field types: std::string, bool, every integer type (u8 ... i64), double, nlohmann::json (any value),
// std::optional<T>, std::vector<T>, and any type with one of these hooks found by argument-dependent
// lookup (declared before the type is used in a record):
//   const json::RecordDef<T>& json_record(std::type_identity<T>);   a nested record
//   const json::EnumDef<T>& json_enum(std::type_identity<T>);       an enumeration of wire texts
//   const json::TaggedDef<T>& json_tagged(std::type_identity<T>);   an internally tagged std::variant
//   void json_read(json::Reader&, T&); void json_write(json::Writer&, const T&);   anything else
// A single field can also take its own json::Codec<M>{read, write}.

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/json/json_writer.hpp"

namespace vantorile::core::json {

inline constexpr int kMaxDepth = 127;

class Reader;
namespace detail {
struct Engine;
struct RecordBase;
struct EnumBase;
struct TaggedBase;
void read_record(Reader& r, const RecordBase& def, void* record);
std::size_t read_enum(Reader& r, const EnumBase& def);
void read_tagged(Reader& r, const TaggedBase& def, void* value);
}  // namespace detail

// A pull reader over one JSON text. Failures are sticky: the first one is kept, every later call
// returns at once with a neutral value, and ok() turns false. Custom readers report their own
// refusals with fail().
class Reader {
 public:
  struct Options {
    bool positions = true;          // append " at line L column C" to messages
    bool excess_as_length = false;  // too many array elements: "invalid length N, expected fewer elements in array"
  };
  enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Other };

  explicit Reader(std::string_view input) : Reader(input, Options{}) {}
  Reader(std::string_view input, Options options);

  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }

  // Refuses the input; the position named is the end of what was read so far.
  void fail(std::string_view message);
  // "invalid type: <what comes next>, expected <expected>"; a scalar is consumed to describe it.
  void invalid_type(std::string_view expected);

  // The kind of the next value, after white space. End at the end of the input.
  Token peek();

  std::string string(std::string_view expected = "a string");
  bool boolean();
  // A JSON integer from 0 to max; `expected` names the type ("u16").
  std::uint64_t unsigned_int(std::uint64_t max, std::string_view expected);
  std::int64_t signed_int(std::int64_t min, std::int64_t max, std::string_view expected);
  double number(std::string_view expected = "f64");
  // Consumes a null and answers true; anything else is left in place.
  bool null_if_present();
  // Any JSON value; of a key given twice in one object the last value is kept.
  void any(nlohmann::json& out);
  // Any JSON value, checked and discarded.
  void skip();

  // Containers: enter_object(), then while (next_key(k)) { read the value }, then leave_object().
  bool enter_object(std::string_view expected);
  bool next_key(std::string& key);  // reads the key and its colon; false at the end of the object
  void leave_object();
  bool enter_array(std::string_view expected);
  bool next_element();  // false at the end of the array
  void leave_array();

  // After the top-level value: only white space may follow.
  void finish();

 private:
  friend struct detail::Engine;
  friend void detail::read_record(Reader&, const detail::RecordBase&, void*);
  friend std::size_t detail::read_enum(Reader&, const detail::EnumBase&);
  friend void detail::read_tagged(Reader&, const detail::TaggedBase&, void*);

  struct Mark {
    std::size_t pos;
    std::size_t depth;
  };

  void fail_at(std::size_t index, std::string_view message);
  void fail_peek(std::string_view message);
  int peek_byte();
  bool enter();
  bool next_key_only(std::string& key);
  void colon();
  void end_seq();
  void parse_ident(std::string_view rest);
  std::string parse_string();
  bool copy_plain_run(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool parse_hex4(std::uint32_t& v);

  struct Num {
    enum Kind : std::uint8_t { U, I, F } kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  struct NumberScan;
  bool digit_at(std::size_t i) const;
  bool parse_number(Num& out);
  bool scan_integer_part(NumberScan& scan);
  bool scan_fraction(NumberScan& scan);
  bool scan_exponent(NumberScan& scan);
  bool integer_number(const NumberScan& scan, Num& out);
  bool float_number(const NumberScan& scan, Num& out);
  void describe_number(const Num& n, std::string& out) const;
  void refuse_number(const Num& n, std::string_view refusal, std::string_view expected);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<bool> first_;  // one entry per open container: no member read yet
  Options opt_;
  bool failed_ = false;
  std::string error_;
};

template <class T>
struct Codec {
  void (*read)(Reader&, T&) = nullptr;
  void (*write)(Writer&, const T&) = nullptr;
};

enum class Absent : std::uint8_t { Omit, WriteNull };

namespace detail {

// OptionalKey: a missing key or null is absent, but the array form must hold the element.
enum class Presence : std::uint8_t { Required, Defaulted, Optional, OptionalKey };

struct FieldBase {
  std::string_view key;
  Presence presence = Presence::Required;
  Absent absent = Absent::Omit;
  virtual ~FieldBase() = default;
  virtual void read(Reader& r, void* record) const = 0;
  virtual void write(Writer& w, const void* record) const = 0;
  virtual bool is_absent(const void*) const { return false; }
};

struct RecordBase {
  std::string expected;        // "struct DeviceInfo"
  std::string array_expected;  // "struct DeviceInfo with 8 elements"
  bool array_form = true;
  std::vector<std::unique_ptr<const FieldBase>> fields;
  void finish_names(std::string_view name);
};

struct EnumBase {
  std::string expected;  // "enum Platform"
  std::vector<std::string_view> texts;
  bool unit_object = false;
};

struct TaggedBase {
  struct Variant {
    std::string_view tag;
    const RecordBase* record;
    void* (*emplace)(void* value);
    const void* (*get_if)(const void* value);
  };
  std::string expected;  // "internally tagged enum HandshakeFrame"
  std::string_view tag_key;
  std::vector<Variant> variants;
};

void read_record(Reader& r, const RecordBase& def, void* record);
void write_record(Writer& w, const RecordBase& def, const void* record);
std::size_t read_enum(Reader& r, const EnumBase& def);  // index of the variant read
void read_tagged(Reader& r, const TaggedBase& def, void* value);
void write_tagged(Writer& w, const TaggedBase& def, const void* value);

[[nodiscard]] VoidResult run(std::string_view bytes, void* ctx, void (*fn)(Reader&, void*));
[[nodiscard]] VoidResult run(const nlohmann::json& value, void* ctx, void (*fn)(Reader&, void*));

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
concept HasRecord = requires {
  json_record(std::type_identity<T>{});
};
template <class T>
concept HasEnum = requires {
  json_enum(std::type_identity<T>{});
};
template <class T>
concept HasTagged = requires {
  json_tagged(std::type_identity<T>{});
};
template <class T>
concept HasCustom = requires(Reader& r, Writer& w, T& v, const T& c) {
  json_read(r, v);
  json_write(w, c);
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  } else {
    return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  }
}

}  // namespace detail

// Reads one value of T at the reader's position (for custom readers and nested use).
template <class T>
void read_value(Reader& r, T& out);
// Writes one value of T.
template <class T>
void write_value(Writer& w, const T& v);

template <class T>
class RecordDef : public detail::RecordBase {
 public:
  // `name` is the type's name in messages: "struct <name>".
  explicit RecordDef(std::string_view name) : name_(name) { finish_names(name_); }

  // Missing key refused; present in the array form.
  template <class M>
  RecordDef&& required(std::string_view key, M T::*member, Codec<M> codec = {}) && {
    return add(key, member, codec, detail::Presence::Required, Absent::Omit);
  }
  // Missing key (or array element left off at the end) keeps the member's default value.
  template <class M>
  RecordDef&& defaulted(std::string_view key, M T::*member, Codec<M> codec = {}) && {
    return add(key, member, codec, detail::Presence::Defaulted, Absent::Omit);
  }
  // Missing key or null: absent. On write an absent value is left out, or written as null.
  template <class M>
  RecordDef&& optional(std::string_view key, std::optional<M> T::*member, Absent absent = Absent::Omit,
                       Codec<std::optional<M>> codec = {}) && {
    return add(key, member, codec, detail::Presence::Optional, absent);
  }
  // As optional(), except that the array form must hold the element (a missing key still reads
  // as absent).
  template <class M>
  RecordDef&& optional_key(std::string_view key, std::optional<M> T::*member, Absent absent = Absent::Omit,
                           Codec<std::optional<M>> codec = {}) && {
    return add(key, member, codec, detail::Presence::OptionalKey, absent);
  }
  // Refuse the array form (then a JSON array is an invalid type).
  RecordDef&& no_array_form() && {
    array_form = false;
    return std::move(*this);
  }

 private:
  template <class M>
  struct Field final : detail::FieldBase {
    M T::*member;
    Codec<M> codec;
    void read(Reader& r, void* record) const override {
      M& m = static_cast<T*>(record)->*member;
      if (codec.read) {
        codec.read(r, m);
      } else {
        read_value(r, m);
      }
    }
    void write(Writer& w, const void* record) const override {
      const M& m = static_cast<const T*>(record)->*member;
      if (codec.write) {
        codec.write(w, m);
      } else {
        write_value(w, m);
      }
    }
    bool is_absent(const void* record) const override {
      if constexpr (detail::is_optional<M>::value) {
        return !(static_cast<const T*>(record)->*member).has_value();
      } else {
        return false;
      }
    }
  };

  template <class M>
  RecordDef&& add(std::string_view key, M T::*member, Codec<M> codec, detail::Presence presence, Absent absent) {
    auto f = std::make_unique<Field<M>>();
    f->key = key;
    f->presence = presence;
    f->absent = absent;
    f->member = member;
    f->codec = codec;
    fields.push_back(std::move(f));
    finish_names(name_);
    return std::move(*this);
  }

  std::string name_;
};

// An enumeration whose members 0, 1, 2 ... travel as the given wire texts, compared byte for byte.
template <class E>
class EnumDef : public detail::EnumBase {
 public:
  EnumDef(std::string_view name, std::initializer_list<std::string_view> wire_texts) {
    expected = "enum " + std::string(name);
    texts.assign(wire_texts.begin(), wire_texts.end());
  }
  // Also accept a one-member object {"<text>":null} as that member.
  EnumDef&& accept_unit_object() && {
    unit_object = true;
    return std::move(*this);
  }
  std::string_view text(E v) const {
    auto i = static_cast<std::size_t>(v);
    return i < texts.size() ? texts[i] : std::string_view{};
  }
};

// A std::variant written as one object whose `tag_key` member names the alternative, beside that
// alternative's own members. On read the tag may stand anywhere; the other members are set aside
// and read once the tag is known. The array form is [tag, fields...].
template <class V>
class TaggedDef : public detail::TaggedBase {
 public:
  TaggedDef(std::string_view name, std::string_view tag) {
    expected = "internally tagged enum " + std::string(name);
    tag_key = tag;
  }
  template <class Alt>
  TaggedDef&& variant(std::string_view tag) && {
    variants.push_back({tag, &json_record(std::type_identity<Alt>{}),
                        [](void* v) -> void* { return &static_cast<V*>(v)->template emplace<Alt>(); },
                        [](const void* v) -> const void* { return std::get_if<Alt>(static_cast<const V*>(v)); }});
    return std::move(*this);
  }
};

template <class T>
void read_value(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = r.string();
  } else if constexpr (std::is_same_v<T, bool>) {
    out = r.boolean();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out = static_cast<T>(r.unsigned_int(std::numeric_limits<T>::max(), detail::int_name<T>()));
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(
        r.signed_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(r.number(sizeof(T) == 4 ? "f32" : "f64"));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    r.any(out);
  } else if constexpr (detail::is_optional<T>::value) {
    if (r.null_if_present()) {
      out.reset();
    } else {
      typename T::value_type v{};
      read_value(r, v);
      if (r.ok()) out = std::move(v);
    }
  } else if constexpr (detail::is_vector<T>::value) {
    out.clear();
    if (!r.enter_array("a sequence")) return;
    while (r.next_element()) {
      typename T::value_type v{};
      read_value(r, v);
      if (!r.ok()) return;
      out.push_back(std::move(v));
    }
    r.leave_array();
  } else if constexpr (detail::HasRecord<T>) {
    detail::read_record(r, json_record(std::type_identity<T>{}), &out);
  } else if constexpr (detail::HasEnum<T>) {
    const auto i = detail::read_enum(r, json_enum(std::type_identity<T>{}));
    if (r.ok()) out = static_cast<T>(i);
  } else if constexpr (detail::HasTagged<T>) {
    detail::read_tagged(r, json_tagged(std::type_identity<T>{}), &out);
  } else {
    static_assert(detail::HasCustom<T>,
                  "no JSON reading for this type: declare json_record, json_enum, "
                  "json_tagged or json_read/json_write for it");
    json_read(r, out);
  }
}

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.signed_int(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.value(v);
  } else if constexpr (detail::is_optional<T>::value) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (detail::HasRecord<T>) {
    detail::write_record(w, json_record(std::type_identity<T>{}), &v);
  } else if constexpr (detail::HasEnum<T>) {
    w.string(json_enum(std::type_identity<T>{}).text(v));
  } else if constexpr (detail::HasTagged<T>) {
    detail::write_tagged(w, json_tagged(std::type_identity<T>{}), &v);
  } else {
    static_assert(detail::HasCustom<T>, "no JSON writing for this type");
    json_write(w, v);
  }
}

// Reads a whole JSON text as one T. Failures are CoreError kind Json with the reader's message.
template <class T>
[[nodiscard]] Result<T> read_json(std::string_view bytes) {
  T out{};
  auto r = detail::run(bytes, &out, [](Reader& rd, void* p) { read_value(rd, *static_cast<T*>(p)); });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// Reads an already parsed value as one T, by the same rules; messages carry no position. (A template
// only so that a std::string argument picks the text overload above.)
template <class T, std::same_as<nlohmann::json> J>
[[nodiscard]] Result<T> read_json(const J& value) {
  T out{};
  auto r = detail::run(value, &out, [](Reader& rd, void* p) { read_value(rd, *static_cast<T*>(p)); });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// Runs a custom reading function over a whole JSON text (the trailing-characters rule applied after).
template <class F>
[[nodiscard]] VoidResult read_json_with(std::string_view bytes, F&& fn) {
  return detail::run(bytes, &fn, [](Reader& rd, void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(rd); });
}

// Strict parse of any JSON value (depth limit, trailing characters; a repeated key keeps its last value).
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view bytes);

// Compact text of a typed value: records with keys in declaration order.
template <class T>
std::string write_json(const T& v) {
  std::string out;
  Writer w(out);
  write_value(w, v);
  return out;
}

}  // namespace vantorile::core::json
