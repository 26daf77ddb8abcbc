// Fuzzes the strict JSON reader and the writer. Beyond "no crash, no sanitizer report" it checks:
// - whatever parse_json accepts, nlohmann's own parser accepts too and reads as an equal value;
// - written text reads back as the same value, and writing is canonical (same text again);
// - a typed record that reads from bytes reads the same from the parsed value, and writes back to
//   text that reads again to the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json_record.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::core {
namespace {

// The names in json_enum are listed without their enumerators, so their order has to follow this
// one: "mid" is second, as Mid is.
enum class Tone : std::uint8_t { Low, Mid, High };

const json::EnumDef<Tone>& json_enum(std::type_identity<Tone>) {
  static const auto def = json::EnumDef<Tone>("Tone", {"low", "mid", "high"}).accept_unit_object();
  return def;
}

// One record with many kinds of field: text, integers of several widths, a float, an enum, a list,
// optionals, a nested record and raw JSON. It has no operator==, which is why typed compares
// written text instead of values.
struct Every {
  std::string s;
  bool b = false;
  std::uint8_t u8 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f = 0;
  Tone tone = Tone::Low;
  std::vector<std::string> list;
  std::optional<std::uint16_t> maybe;
  std::optional<DeviceInfo> device;
  nlohmann::json any;
};

// Only s is required, so {"s":"x"} reads and the other fields keep their initial values. An empty
// maybe is written as null, so its absence still shows in the text.
const json::RecordDef<Every>& json_record(std::type_identity<Every>) {
  static const auto def = json::RecordDef<Every>("Every")
                              .required("s", &Every::s)
                              .defaulted("b", &Every::b)
                              .defaulted("u8", &Every::u8)
                              .defaulted("u64", &Every::u64)
                              .defaulted("i64", &Every::i64)
                              .defaulted("f", &Every::f)
                              .defaulted("tone", &Every::tone)
                              .defaulted("list", &Every::list)
                              .optional("maybe", &Every::maybe, json::Absent::WriteNull)
                              .optional("device", &Every::device)
                              .defaulted("any", &Every::any);
  return def;
}

// Puts records inside a list inside a record, so the nested reading and writing paths run too.
struct Alt {
  std::string id;
  std::vector<Every> items;
};

const json::RecordDef<Alt>& json_record(std::type_identity<Alt>) {
  static const auto def = json::RecordDef<Alt>("Alt").required("id", &Alt::id).defaulted("items", &Alt::items);
  return def;
}

using Tagged = std::variant<Every, Alt, DeviceInfo>;

// The "kind" member picks the alternative: {"kind":"alt","id":"x"} reads as an Alt with no items.
const json::TaggedDef<Tagged>& json_tagged(std::type_identity<Tagged>) {
  static const auto def = json::TaggedDef<Tagged>("Tagged", "kind")
                              .variant<Every>("every")
                              .variant<Alt>("alt")
                              .variant<DeviceInfo>("device");
  return def;
}

// The detail is not NUL-terminated, so its length is passed with %.*s.
[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The text written from the first reading is the reference for the later ones. It is read and
// written again, then compared with what the parsed value gives. Input that T refuses ends the
// check early, since most bytes are no such record.
template <class T>
void typed(std::string_view in, const Result<nlohmann::json>& parsed) {
  auto r = json::read_json<T>(in);
  if (!r) return;
  const std::string text = json::write_json(*r);
  auto again = json::read_json<T>(text);
  if (!again) violated("written record does not read back", text);
  if (json::write_json(*again) != text) violated("record writing is not stable", text);
  // Must come before *parsed is used below. A typed reader that accepts text which parse_json
  // refuses is itself a violation.
  if (!parsed) violated("record read but the text is no JSON value", in);
  auto from_value = json::read_json<T>(*parsed);
  if (!from_value) violated("record reads from bytes but not from the parsed value", from_value.error().display());
  if (json::write_json(*from_value) != text) violated("bytes and value readings differ", text);
}

}  // namespace
}  // namespace vantorile::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorile::core;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The comparison goes one way: text that parse_json refuses but nlohmann accepts is not
  // reported, so the reader may be stricter.
  const auto parsed = json::parse_json(in);
  if (parsed) {
    nlohmann::json theirs;
    // nlohmann::json::parse reports bad text by throwing, so the catch turns a disagreement into a
    // violation that carries the parser's message.
    try {
      theirs = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      violated("accepted text refused by nlohmann", e.what());
    }
    if (theirs != *parsed) violated("nlohmann reads another value", in);
    const std::string text = json::write_json(*parsed);
    auto back = json::parse_json(text);
    if (!back || *back != *parsed) violated("written value does not read back", text);
    // Stricter than the value comparison above, because nlohmann treats 1 and 1.0 as equal while
    // their texts differ.
    if (json::write_json(*back) != text) violated("value writing is not canonical", text);
    try {
      if (nlohmann::json::parse(text) != *parsed) violated("nlohmann reads the written text differently", text);
    } catch (const std::exception& e) {
      violated("written text refused by nlohmann", e.what());
    }
  }

  // The typed readers also run when parsed holds an error; otherwise the check in typed for a
  // record read from invalid JSON could not fire.
  typed<DeviceInfo>(in, parsed);
  typed<Every>(in, parsed);
  typed<Tagged>(in, parsed);
  typed<std::vector<Alt>>(in, parsed);
  if (parsed) (void)deserialize_connect_device_request(*parsed);
  return 0;
}
