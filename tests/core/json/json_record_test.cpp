/*
 * Checks how JSON text and parsed values become C++ records, enums and tagged variants and go back
 * to text, down to the exact error wording and position. The types declared first are described to
 * the json library by the functions beside them; the tests then read an input and compare the
 * re-written JSON or the error message with one expected string. A changed wording, column or
 * field order in the reader or writer therefore shows up here. Later tests drive the reader by
 * hand, use custom codecs, and pin the writer's escapes, key order and number forms.
 */
#include "core/json/json_record.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantorile::core {
namespace {

// Test records covering every kind of field the reader offers.
struct Small {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  // A default other than zero makes a kept initialiser visible: input without gen must come back
  // with 7, which a zeroed field would not give.
  std::uint64_t gen = 7;
  friend bool operator==(const Small&, const Small&) = default;
};

const json::RecordDef<Small>& json_record(std::type_identity<Small>) {
  // The order of these calls is the order in which fields are written and the order of elements in
  // the array form, so ["a",1,"n",9] fills id, port, note and gen. Moving a line changes both.
  static const auto def = json::RecordDef<Small>("Small")
                              .required("id", &Small::id)
                              .required("port", &Small::port)
                              .optional("note", &Small::note)
                              .defaulted("gen", &Small::gen);
  return def;
}

enum class Kind : std::uint8_t { Text, File, System };

const json::EnumDef<Kind>& json_enum(std::type_identity<Kind>) {
  // The texts are matched to the enumerators by position, so both lists must keep the same order.
  // accept_unit_object also lets {"file":null} through, beside the plain string.
  static const auto def = json::EnumDef<Kind>("Kind", {"text", "file", "system"}).accept_unit_object();
  return def;
}

struct Wide {
  bool flag = false;
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::int32_t i32 = 0;
  double f = 0;
  Kind kind = Kind::Text;
  std::vector<std::uint64_t> list;
  std::optional<std::uint8_t> slot;  // written as null when absent
  Small inner;
  nlohmann::json any;
};

const json::RecordDef<Wide>& json_record(std::type_identity<Wide>) {
  // No field is required, so {} is a valid Wide and a test can give one member at a time. An
  // absent slot is written as null, while Small's note is left out.
  static const auto def = json::RecordDef<Wide>("Wide")
                              .defaulted("flag", &Wide::flag)
                              .defaulted("u8", &Wide::u8)
                              .defaulted("u32", &Wide::u32)
                              .defaulted("u64", &Wide::u64)
                              .defaulted("i64", &Wide::i64)
                              .defaulted("i32", &Wide::i32)
                              .defaulted("f", &Wide::f)
                              .defaulted("kind", &Wide::kind)
                              .defaulted("list", &Wide::list)
                              .optional("slot", &Wide::slot, json::Absent::WriteNull)
                              .defaulted("inner", &Wide::inner)
                              .defaulted("any", &Wide::any);
  return def;
}

struct Hello {
  Small info;
  std::uint64_t gen = 0;
  std::optional<std::string> last;
};
struct Worker {
  std::string session_id;
  std::uint8_t slot = 0;
  std::optional<std::uint8_t> reconnect;
};
using Frame = std::variant<Hello, Worker>;

const json::RecordDef<Hello>& json_record(std::type_identity<Hello>) {
  static const auto def = json::RecordDef<Hello>("Hello")
                              .required("info", &Hello::info)
                              .defaulted("gen", &Hello::gen)
                              .optional("last", &Hello::last, json::Absent::WriteNull);
  return def;
}
const json::RecordDef<Worker>& json_record(std::type_identity<Worker>) {
  static const auto def = json::RecordDef<Worker>("Worker")
                              .required("session_id", &Worker::session_id)
                              .required("slot", &Worker::slot)
                              .optional("reconnect", &Worker::reconnect, json::Absent::WriteNull);
  return def;
}
const json::TaggedDef<Frame>& json_tagged(std::type_identity<Frame>) {
  // "kind" is the tag key, and each variant call binds one tag text to one alternative. The writer
  // puts the tag before the record's fields. In the array form the tag is element 0, so Worker's
  // three fields make four elements.
  static const auto def = json::TaggedDef<Frame>("Frame", "kind").variant<Hello>("hello").variant<Worker>("worker");
  return def;
}

// A type with its own reading and writing, found by argument-dependent lookup.
struct Hex {
  std::uint32_t v = 0;
};
void json_read(json::Reader& r, Hex& out) {
  const auto text = r.string("a hex string");
  if (!r.ok()) return;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out.v, 16);
  // from_chars stops at the first character that is no hex digit and still reports success, so the
  // end pointer has to be checked as well: 12zz would otherwise pass as 0x12. out.v may already be
  // set when the check fails, so it counts only while the reader is ok.
  if (text.empty() || res.ec != std::errc{} || res.ptr != text.data() + text.size()) {
    r.fail("hex parsing failed: " + text);
  }
}
void json_write(json::Writer& w, const Hex& h) { w.string(fmt::format("{:x}", h.v)); }

struct Custom {
  std::optional<Hex> hex;
  std::uint32_t dec_as_text = 0;  // through a per-field codec
};
const json::RecordDef<Custom>& json_record(std::type_identity<Custom>) {
  // Given to one field only, so that number travels as text while other 32-bit fields, such as
  // Wide's u32, stay plain JSON numbers.
  static const json::Codec<std::uint32_t> as_text{
      [](json::Reader& r, std::uint32_t& v) {
        const auto s = r.string();
        if (r.ok() && std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{}) r.fail("not decimal");
      },
      [](json::Writer& w, const std::uint32_t& v) { w.string(std::to_string(v)); }};
  static const auto def = json::RecordDef<Custom>("Custom")
                              .optional("hex", &Custom::hex, json::Absent::WriteNull)
                              .required("dec", &Custom::dec_as_text, as_text);
  return def;
}

template <class T>
std::string error_of(const Result<T>& r) {
  if (r) return "<ok>";
  // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot be used in a
  // function returning a string.
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Json);
  // The bare message lacks the "JSON error: " prefix that display() adds; display() is the
  // fallback when no JSON detail is attached.
  return r.error().json_error() ? r.error().json_error()->message : r.error().display();
}

struct Case {
  std::string input;
  std::string expected;  // the re-written record, or the exact error message
};

// Reading and then writing again lets one expected text cover both outcomes: an accepted input is
// judged by its re-written form, with defaults filled in, and a refused one by its message.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = json::read_json<Small>(c.input);
    const std::string got = r ? json::write_json(*r) : error_of(r);
    EXPECT_EQ(got, c.expected) << "input: " << c.input;
  }
}

// Columns count from 1, with 0 when nothing of the line has been read. A duplicate is reported at
// the end of its second key, column 14 in {"id":"a","id", and a missing field at the closing
// brace, when it is first certain. A wrong scalar is reported at its last byte, but a wrong array
// or object before its bracket is taken, so {"id":[ gives 6.
TEST(JsonRecord, ObjectFormKeysAndPresence) {
  run_cases({
      {R"({"id":"a","port":1})", R"({"id":"a","port":1,"gen":7})"},
      {R"({"gen":3,"port":1,"id":"a"})", R"({"id":"a","port":1,"gen":3})"},
      {R"({"id":"a","port":1,"note":null})", R"({"id":"a","port":1,"gen":7})"},
      {R"({"id":"a","port":1,"note":""})", R"({"id":"a","port":1,"note":"","gen":7})"},
      // Unknown keys are skipped whatever their value; keys match case-sensitively.
      {R"({"ID":5,"id":"a","x":{"deep":[1,{"y":null}],"z":"w"},"port":1,"q":[true,false,-1.5e3]})",
       R"({"id":"a","port":1,"gen":7})"},
      {R"({"\u0069d":"a","port":1})", R"({"id":"a","port":1,"gen":7})"},
      // White space around and between tokens.
      {" \t\r\n{ \"id\" : \"a\" ,\n \"port\" : 1 }\n ", R"({"id":"a","port":1,"gen":7})"},
      {R"({"port":1})", "missing field `id` at line 1 column 10"},
      {R"({"id":"a"})", "missing field `port` at line 1 column 10"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {"{\n\"port\":1\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":"a","id":"b","port":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","port":1,"note":null,"note":"x"})", "duplicate field `note` at line 1 column 37"},
      {R"({"id":"a","port":1} x)", "trailing characters at line 1 column 21"},
      {R"({"id":"a","port":1}{})", "trailing characters at line 1 column 20"},
      {R"({"id":"a","port":1,})", "trailing comma at line 1 column 20"},
      {R"({"id":"a" "port":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"id":"a","port":1)", "EOF while parsing an object at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("x")", R"(invalid type: string "x", expected struct Small at line 1 column 3)"},
      {"null", "invalid type: null, expected struct Small at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct Small at line 1 column 1"},
      {R"({"id":5,"port":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":true,"port":1})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":["a"],"port":1})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"id":{},"port":1})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"id":"a","port":1,"note":5})", "invalid type: integer `5`, expected a string at line 1 column 27"},
  });
}

// Elements are matched by position. The optional and defaulted tail may be missing, so ["a",1] is
// complete, but a list that ends before port fails with the count it had and the full count of 4.
// A fifth element is refused as trailing characters.
TEST(JsonRecord, ArrayForm) {
  run_cases({
      {R"(["a",1])", R"({"id":"a","port":1,"gen":7})"},
      {R"(["a",1,null])", R"({"id":"a","port":1,"gen":7})"},
      {R"(["a",1,"n",9])", R"({"id":"a","port":1,"note":"n","gen":9})"},
      {R"(["a"])", "invalid length 1, expected struct Small with 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Small with 4 elements at line 1 column 2"},
      {R"(["a",1,null,3,4])", "trailing characters at line 1 column 15"},
      {R"(["a",1,null,3,])", "trailing comma at line 1 column 15"},
      {R"(["a","1"])", R"(invalid type: string "1", expected u16 at line 1 column 8)"},
  });
}

// Integer fields take whole-number notation only. 1.0 and 1e3 count as floating point although
// their value is whole, -0 becomes -0.0, and 18446744073709551616, one more than 64 bits can hold,
// falls back to floating point too. These give "invalid type", while an integer outside the
// field's range gives "invalid value".
TEST(JsonRecord, IntegerWidthsAndNumberForms) {
  run_cases({
      {R"({"id":"a","port":65535})", R"({"id":"a","port":65535,"gen":7})"},
      {R"({"id":"a","port":0,"gen":18446744073709551615})", R"({"id":"a","port":0,"gen":18446744073709551615})"},
      {R"({"id":"a","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 22"},
      {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 19"},
      {R"({"id":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 20"},
      {R"({"id":"a","port":42425.0})", "invalid type: floating point `42425.0`, expected u16 at line 1 column 24"},
      {R"({"id":"a","port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 20"},
      {R"({"id":"a","port":15E-1})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
      {R"({"id":"a","port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 19"},
      {R"({"id":"a","port":1,"gen":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 45"},
      {R"({"id":"a","port":01})", "invalid number at line 1 column 19"},
      {R"({"id":"a","port":1.})", "invalid number at line 1 column 20"},
      {R"({"id":"a","port":-})", "invalid number at line 1 column 19"},
      {R"({"id":"a","port":1e999})", "number out of range at line 1 column 22"},
      {R"({"id":"a","port":+1})", "expected value at line 1 column 18"},
  });
  auto wide = [](const std::string& member) {
    auto r = json::read_json<Wide>("{" + member + "}");
    return r ? json::write_json(*r) : error_of(r);
  };
  EXPECT_EQ(wide(R"("u8":256)"), "invalid value: integer `256`, expected u8 at line 1 column 9");
  EXPECT_EQ(wide(R"("u32":4294967296)"), "invalid value: integer `4294967296`, expected u32 at line 1 column 17");
  EXPECT_EQ(wide(R"("i32":-2147483649)"), "invalid value: integer `-2147483649`, expected i32 at line 1 column 18");
  // 2^63 is one past the largest i64 but still fits an unsigned 64-bit integer, so it is reported
  // as an integer and not as floating point.
  EXPECT_EQ(wide(R"("i64":9223372036854775808)"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26");
  EXPECT_EQ(wide(R"("u64":-5)"), "invalid value: integer `-5`, expected u64 at line 1 column 9");
  EXPECT_EQ(wide(R"("flag":1)"), "invalid type: integer `1`, expected a boolean at line 1 column 9");
  EXPECT_EQ(wide(R"("f":"x")"), R"(invalid type: string "x", expected f64 at line 1 column 8)");
  EXPECT_EQ(wide(R"("list":{})"), "invalid type: map, expected a sequence at line 1 column 8");
  EXPECT_EQ(wide(R"("list":[1,-1])"), "invalid value: integer `-1`, expected u64 at line 1 column 13");
  EXPECT_EQ(wide(R"("slot":null)"), wide(""));

  // The members come out of definition order and kind is missing, yet the output below has the
  // defined order and the default "text". f is given as the integer 2, which a double accepts and
  // writes back as 2.0; inner uses the array form.
  auto r = json::read_json<Wide>(R"({"i64":-9223372036854775808,"u64":18446744073709551615,"f":2,"i32":-7,
      "list":[1,2,3],"slot":9,"flag":true,"u8":255,"u32":4294967295,"inner":["b",2],"any":{"k":[1]}})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->f, 2.0);
  EXPECT_EQ(r->slot, 9);
  EXPECT_EQ(json::write_json(*r),
            R"({"flag":true,"u8":255,"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808,)"
            R"("i32":-7,"f":2.0,"kind":"text","list":[1,2,3],"slot":9,"inner":{"id":"b","port":2,"gen":7},)"
            R"("any":{"k":[1]}})");
}

TEST(JsonRecord, WritesAbsentOptionalsAsOmittedOrNullInDeclarationOrder) {
  Wide w;
  w.kind = Kind::System;
  // gen appears in the output with 0 just as it does elsewhere with 7: a defaulted field is
  // written whether or not it holds its default.
  w.inner = {"x", 5, std::nullopt, 0};
  EXPECT_EQ(json::write_json(w),
            R"({"flag":false,"u8":0,"u32":0,"u64":0,"i64":0,"i32":0,"f":0.0,"kind":"system","list":[],)"
            R"("slot":null,"inner":{"id":"x","port":5,"gen":0},"any":null})");
}

// An object stands for an enum value only with exactly one key and null as its value. An unknown
// key is refused as soon as it is read, at column 8 for {"voice":null}; a second member is noticed
// at the comma, column 13.
TEST(JsonRecord, EnumTextsAndUnitObjects) {
  const std::vector<Case> cases = {
      {R"("file")", "file"},
      {R"({"system":null})", "system"},
      {R"( { "text" : null } )", "text"},
      {R"("TEXT")", "unknown variant `TEXT`, expected one of `text`, `file`, `system` at line 1 column 6"},
      {R"("voice")", "unknown variant `voice`, expected one of `text`, `file`, `system` at line 1 column 7"},
      {R"({"voice":null})", "unknown variant `voice`, expected one of `text`, `file`, `system` at line 1 column 8"},
      {R"({"text":5})", "invalid type: integer `5`, expected unit at line 1 column 9"},
      {R"({"text":null,"file":null})", "invalid value: map, expected map with a single key at line 1 column 13"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected enum Kind at line 1 column 1"},
      {"null", "invalid type: null, expected enum Kind at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = json::read_json<Kind>(c.input);
    const std::string got = r ? std::string(json_enum(std::type_identity<Kind>{}).text(*r)) : error_of(r);
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(JsonRecord, TaggedVariantWithTagAnywhere) {
  auto read = [](const std::string& in) {
    auto r = json::read_json<Frame>(in);
    return r ? json::write_json(*r) : error_of(r);
  };
  const std::string worker = R"({"kind":"worker","session_id":"s","slot":3,"reconnect":null})";
  EXPECT_EQ(read(R"({"kind":"worker","session_id":"s","slot":3})"), worker);
  EXPECT_EQ(read(R"({"session_id":"s","slot":3,"kind":"worker"})"), worker);
  // info and gen belong to Hello. Under the worker tag they are unknown keys and are skipped,
  // whatever their values.
  EXPECT_EQ(read(R"({"slot":3,"kind":"worker","info":{"bad":1},"session_id":"s","gen":"x"})"), worker);
  EXPECT_EQ(read(R"(["worker","s",3])"), worker);
  EXPECT_EQ(read(R"(["worker","s",3,7])"), R"({"kind":"worker","session_id":"s","slot":3,"reconnect":7})");
  EXPECT_EQ(read(R"({"info":["d",9],"kind":"hello"})"),
            R"({"kind":"hello","info":{"id":"d","port":9,"gen":7},"gen":0,"last":null})");
  EXPECT_EQ(read(R"({"session_id":"s","slot":3})"), "missing field `kind` at line 1 column 27");
  EXPECT_EQ(read("[]"), "missing field `kind` at line 1 column 2");
  EXPECT_EQ(read(R"({"kind":"worker","kind":"worker"})"), "duplicate field `kind` at line 1 column 23");
  EXPECT_EQ(read(R"({"kind":"Worker"})"), "unknown variant `Worker`, expected `hello` or `worker` at line 1 column 16");
  EXPECT_EQ(read(R"({"kind":5})"), "invalid type: integer `5`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(read(R"({"kind":"worker","session_id":"s"})"), "missing field `slot` at line 1 column 34");
  // Unlike in a plain record, the duplicate is reported at the closing brace, column 52, and not
  // at the end of the second key, column 49.
  EXPECT_EQ(read(R"({"kind":"worker","slot":1,"session_id":"s","slot":2})"),
            "duplicate field `slot` at line 1 column 52");
  EXPECT_EQ(read(R"({"kind":"worker","session_id":"s","slot":256})"),
            "invalid value: integer `256`, expected u8 at line 1 column 44");
  EXPECT_EQ(read(R"({"kind":"hello","info":{"id":"d"}})"), "missing field `port` at line 1 column 33");
  // Both counts include the tag: two elements were given, and a full Worker has the tag plus three
  // fields. Three would do, since reconnect is optional.
  EXPECT_EQ(read(R"(["worker","s"])"), "invalid length 2, expected struct Worker with 4 elements at line 1 column 14");
  EXPECT_EQ(read(R"("worker")"),
            R"(invalid type: string "worker", expected internally tagged enum Frame at line 1 column 8)");
  EXPECT_EQ(read(R"({"kind":"worker","session_id":"s","slot":1,"x":[})"), "expected value at line 1 column 49");
}

TEST(JsonRecord, NestingDepthLimitIs127) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(json::parse_json(nested(127)));
  EXPECT_EQ(error_of(json::parse_json(nested(128))), "recursion limit exceeded at line 1 column 128");
  // The record itself is the first level; a skipped value counts too.
  const std::string head = R"({"id":"a","port":1,"x":)";
  EXPECT_TRUE(json::read_json<Small>(head + nested(126) + "}"));
  // head is 23 bytes long, and the 127th bracket after it opens level 128, hence column 23 + 127 =
  // 150.
  EXPECT_EQ(error_of(json::read_json<Small>(head + nested(127) + "}")),
            "recursion limit exceeded at line 1 column 150");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(json::parse_json(objects));
  EXPECT_FALSE(json::parse_json(R"({"a":)" + objects + "}"));
}

TEST(JsonRecord, StringsEscapesAndUtf8) {
  struct S {
    std::string in;
    std::string out;  // the decoded text, or the error
  };
  const std::vector<S> cases = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = json::read_json<std::string>(c.in);
    EXPECT_EQ(r ? *r : error_of(r), c.out) << c.in;
  }
  // Messages quote an unexpected string with its specials escaped.
  EXPECT_EQ(error_of(json::read_json<std::uint8_t>(R"("a\"\n\u0001")")),
            R"(invalid type: string "a\"\n\u{1}", expected u8 at line 1 column 13)");
}

TEST(JsonRecord, GenericValuesKeepTheLastOfARepeatedKey) {
  // A generic value lets a repeated key replace the earlier one, where a record refuses it as a
  // duplicate field. -0 and big become doubles, because no integer type can hold them.
  auto v = json::parse_json(R"({"a":1,"a":{"b":2},"n":-3,"f":1.5,"z":-0,"big":18446744073709551616})");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ((*v)["a"], nlohmann::json({{"b", 2}}));
  EXPECT_TRUE((*v)["n"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
  // -0.0 compares equal to 0.0, so only the sign bit tells whether the minus survived.
  EXPECT_TRUE(std::signbit((*v)["z"].get<double>()));
  EXPECT_EQ(json::write_json(*v), R"({"a":{"b":2},"big":1.8446744073709552e19,"f":1.5,"n":-3,"z":-0.0})");
  EXPECT_EQ(error_of(json::parse_json("[1,2]x")), "trailing characters at line 1 column 6");
  EXPECT_EQ(error_of(json::parse_json("[1,2,]")), "trailing comma at line 1 column 6");
  EXPECT_EQ(error_of(json::parse_json("[1 2]")), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(error_of(json::parse_json("nul")), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(error_of(json::parse_json("nulx")), "expected ident at line 1 column 4");
  EXPECT_EQ(error_of(json::parse_json("[")), "EOF while parsing a list at line 1 column 1");
}

// Without source text there is no line or column, so messages end after the reason. A list that is
// too long gets its own message, as there is no trailing text to point at.
TEST(JsonRecord, ReadingAParsedValueNamesNoPosition) {
  auto rd = [](const nlohmann::json& v) {
    auto r = json::read_json<Small>(v);
    return r ? json::write_json(*r) : error_of(r);
  };
  EXPECT_EQ(rd({{"port", 2}, {"id", "x"}, {"other", {1, 2}}}), R"({"id":"x","port":2,"gen":7})");
  EXPECT_EQ(rd({{"port", 2}}), "missing field `id`");
  EXPECT_EQ(rd(nlohmann::json::array({"a", 1, nullptr, 3, 4})), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(rd(nlohmann::json::array({"a"})), "invalid length 1, expected struct Small with 4 elements");
  EXPECT_EQ(rd({{"id", "x"}, {"port", 1.5}}), "invalid type: floating point `1.5`, expected u16");
  EXPECT_EQ(rd("s"), R"(invalid type: string "s", expected struct Small)");
}

TEST(JsonRecord, CustomReadersAndWholeTextRule) {
  std::vector<std::string> keys;
  // The order of calls is enter_object, next_key until it returns false, then leave_object.
  // read_json_with checks afterwards that only white space is left.
  auto r = json::read_json_with(R"( {"b":1,"a":[2]} )", [&](json::Reader& rd) {
    std::string k;
    if (!rd.enter_object("a map")) return;
    while (rd.next_key(k)) {
      keys.push_back(k);
      // Each value has to be consumed, by reading or skipping, before the next key is asked for.
      rd.skip();
    }
    rd.leave_object();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  // The callback takes only the string; the leftover 1 is found by read_json_with itself, at
  // column 5.
  auto bad = json::read_json_with(R"("x" 1)", [](json::Reader& rd) { rd.string(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "JSON error: trailing characters at line 1 column 5");
  auto refused = json::read_json_with(R"("x")", [](json::Reader& rd) {
    rd.string();
    rd.fail("UUID parsing failed: invalid length");
  });
  EXPECT_EQ(error_of(refused), "UUID parsing failed: invalid length at line 1 column 3");
}

TEST(JsonRecord, CustomCodecsPerTypeAndPerField) {
  auto r = json::read_json<Custom>(R"({"hex":"ff","dec":"12"})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->hex->v, 255u);
  EXPECT_EQ(r->dec_as_text, 12u);
  EXPECT_EQ(json::write_json(*r), R"({"hex":"ff","dec":"12"})");
  EXPECT_EQ(json::write_json(Custom{}), R"({"hex":null,"dec":"0"})");
  EXPECT_EQ(error_of(json::read_json<Custom>(R"({"hex":"zz","dec":"1"})")),
            "hex parsing failed: zz at line 1 column 11");
  EXPECT_EQ(error_of(json::read_json<Custom>(R"({"hex":7,"dec":"1"})")),
            "invalid type: integer `7`, expected a hex string at line 1 column 8");
  // null leaves hex absent without calling its json_read, so the first failure is the one in dec.
  EXPECT_EQ(error_of(json::read_json<Custom>(R"({"hex":null,"dec":"x"})")), "not decimal at line 1 column 21");
}

// The slash, DEL (0x7f) and UTF-8 bytes go out as they are. Controls without a short form get four
// lower-case hex digits.
TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  std::string s = "\"\\/\n\r\t\b\f";
  // Added one at a time, because a hex escape in a literal swallows all hex digits that follow it.
  s += '\x01';
  s += '\x1f';
  s += '\x7f';
  s += "\xC3\xA9\xF0\x9F\x98\x80<>&'";
  EXPECT_EQ(json::write_json(nlohmann::json(s)),
            "\"\\\"\\\\/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x98\x80<>&'\"");
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(json::write_json(nlohmann::json(with_nul)), R"("a\u0000b")");
  // What is written reads back unchanged.
  auto back = json::read_json<std::string>(json::write_json(nlohmann::json(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(JsonWriter, GenericObjectsInAscendingByteOrder) {
  // The expected order goes by unsigned byte value: B is 0x42, _ is 0x5F, a is 0x61, b is 0x62,
  // and the 0xC3 lead byte comes last.
  nlohmann::json v = {{"b", 1}, {"a", {{"d", {1, 2}}, {"c", nullptr}}}, {"B", true}, {"\xC3\xA9", 1}, {"_", ""}};
  EXPECT_EQ(json::write_json(v), "{\"B\":true,\"_\":\"\",\"a\":{\"c\":null,\"d\":[1,2]},\"b\":1,\"\xC3\xA9\":1}");
  EXPECT_EQ(json::write_json(nlohmann::json::object()), "{}");
  EXPECT_EQ(json::write_json(nlohmann::json::array()), "[]");
  EXPECT_EQ(json::write_json(nlohmann::json(-5)), "-5");
  EXPECT_EQ(json::write_json(nlohmann::json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWriter, NumbersInShortestRoundTripForm) {
  // The text is the shortest that reads back as the same double. Plain notation ends between 1e15
  // and 1e16 at the top and between 0.00001 and 0.000001 at the bottom, and whole numbers keep .0
  // so that they read back as floating point. 12345678901234567 has no exact double, so its
  // neighbour ending in 8 is written. NaN and infinity have no JSON form and become null.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},
      {42425.0, "42425.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1e300, "1e300"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(json::write_json(nlohmann::json(v)), text) << v;
  }
}

}  // namespace
}  // namespace vantorile::core
