/*
 * Turns a call's JSON arguments into typed values and builds the replies and command records that
 * the groups use. take_args walks a command's declared arguments, has take_one check and convert
 * each value, and stores the result under its key, where the body later finds it through
 * Args::find. Values that fit are converted directly; when one does not, the JSON decoder is run
 * on it to supply the wording of the error.
 */
#include "apps/desktop/commands/command.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/json/json_record.hpp"
#include "core/json/json_writer.hpp"

namespace vantorile::desktop::commands {

namespace {

// The decoder's own wording of why a value does not read as T.
template <class T>
std::string refusal(const nlohmann::json& v) {
  // Decodes a second time purely for the message: the JSON error's own text when there is one,
  // otherwise the general display text.
  auto r = core::json::read_json<T>(v);
  if (r) return "unexpected value";  // not reached: callers only ask after a failed fast path
  if (const auto* j = r.error().json_error()) return j->message;
  return r.error().display();
}

// Range-checks in 64 bits before narrowing. For uint16_t, 65535 is taken while 65536 and -1 are
// refused; a fractional or floating number such as 5.0 matches neither branch and is refused too.
template <class T>
std::expected<T, std::string> unsigned_arg(const nlohmann::json& v) {
  // Must be tested first, since is_number_integer() is also true for unsigned values; the second
  // branch is left with signed ones, where a negative has to be caught before the cast.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  }
  return std::unexpected(refusal<T>(v));
}

std::expected<Args::Value, std::string> take_one(ArgKind kind, const nlohmann::json& v) {
  switch (kind) {
    case ArgKind::Text:
      if (v.is_string()) return Args::Value(v.get<std::string>());
      return std::unexpected(refusal<std::string>(v));
    case ArgKind::TextOrNull:
      // A default Value holds monostate, which the *_or_null getters read back as nullopt.
      if (v.is_null()) return Args::Value();
      if (v.is_string()) return Args::Value(v.get<std::string>());
      return std::unexpected(refusal<std::string>(v));
    case ArgKind::Boolean:
      if (v.is_boolean()) return Args::Value(v.get<bool>());
      return std::unexpected(refusal<bool>(v));
    case ArgKind::U32: {
      auto n = unsigned_arg<std::uint32_t>(v);
      if (!n) return std::unexpected(std::move(n.error()));
      return Args::Value(*n);
    }
    case ArgKind::U32OrNull: {
      if (v.is_null()) return Args::Value();
      auto n = unsigned_arg<std::uint32_t>(v);
      if (!n) return std::unexpected(std::move(n.error()));
      return Args::Value(*n);
    }
    case ArgKind::U16OrNull: {
      if (v.is_null()) return Args::Value();
      auto n = unsigned_arg<std::uint16_t>(v);
      if (!n) return std::unexpected(std::move(n.error()));
      return Args::Value(*n);
    }
    case ArgKind::Texts: {
      if (v.is_array()) {
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& e : v) {
          // One element that is not a string refuses the whole array; the decoder gets the array,
          // not the element, to word the error.
          if (!e.is_string()) return std::unexpected(refusal<std::vector<std::string>>(v));
          out.push_back(e.get<std::string>());
        }
        return Args::Value(std::move(out));
      }
      return std::unexpected(refusal<std::vector<std::string>>(v));
    }
    case ArgKind::Value:
      // Null stays a JSON null here, so value() can return it; ValueOrNull below turns null into
      // monostate instead.
      return Args::Value(v);
    case ArgKind::ValueOrNull:
      if (v.is_null()) return Args::Value();
      return Args::Value(v);
    case ArgKind::ConnectDevice: {
      auto r = core::deserialize_connect_device_request(v);
      if (r) return Args::Value(std::move(*r));
      if (const auto* j = r.error().json_error()) return std::unexpected(j->message);
      return std::unexpected(r.error().display());
    }
  }
  return std::unexpected(std::string("unknown argument kind"));
}

// Concerns a missing key, not a null value: ArgKind::Value accepts null yet is not listed, so its
// key must be present.
bool may_be_absent(ArgKind kind) {
  return kind == ArgKind::TextOrNull || kind == ArgKind::U16OrNull || kind == ArgKind::U32OrNull ||
         kind == ArgKind::ValueOrNull;
}

}  // namespace

Reply reply_bool(bool v) { return std::string(v ? "true" : "false"); }

Reply reply_u64(std::uint64_t v) { return fmt::format("{}", v); }

// Quotes and escapes the text, so the reply is a complete JSON string and not the bare characters.
Reply reply_string(std::string_view v) {
  std::string out;
  core::json::append_json_string(out, v);
  return out;
}

Reply reply_optional_string(const std::optional<std::string>& v) { return v ? reply_string(*v) : reply_null(); }

// A linear search over the few arguments of one call. The reference points into values_, so a
// later add() may invalidate it.
const Args::Value& Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  // A body asking for a key its command does not declare: a fault in the table.
  std::abort();
}

std::expected<Args, std::string> take_args(const Command& command, const nlohmann::json& args) {
  Args out;
  for (const auto& spec : command.args) {
    const nlohmann::json* v = nullptr;
    // Arguments that are not an object count as having no keys: optional ones become none and the
    // first required one fails. Keys the command does not declare are ignored.
    if (args.is_object()) {
      auto it = args.find(spec.key);
      if (it != args.end()) v = &*it;
    }
    if (v == nullptr) {
      if (may_be_absent(spec.kind)) {
        out.add(spec.key, Args::Value());
        continue;
      }
      // For list_recent_devices without its limit this reads "invalid args `limit` for command
      // `list_recent_devices`: command list_recent_devices missing required key limit".
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                         spec.key, command.name, command.name, spec.key));
    }
    auto value = take_one(spec.kind, *v);
    if (!value) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", spec.key, command.name, value.error()));
    }
    out.add(spec.key, std::move(*value));
  }
  return out;
}

std::string not_built_text(std::string_view name) { return fmt::format("Command {} has no handler", name); }

// The name and the argument keys are kept as views, so they must outlive the command, as string
// literals do.
Command sync_command(std::string_view name, std::vector<ArgSpec> args, std::uint8_t needs, SyncBody body) {
  Command c;
  c.name = name;
  c.mode = Mode::Sync;
  c.args = std::move(args);
  c.needs = needs;
  c.sync_body = std::move(body);
  return c;
}

Command async_command(std::string_view name, std::vector<ArgSpec> args, std::uint8_t needs, AsyncBody body) {
  Command c;
  c.name = name;
  c.mode = Mode::Async;
  c.args = std::move(args);
  c.needs = needs;
  c.async_body = std::move(body);
  return c;
}

}  // namespace vantorile::desktop::commands
