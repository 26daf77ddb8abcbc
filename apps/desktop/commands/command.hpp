#pragma once
// How a command is declared: its name, mode, the arguments it takes by key with their kinds, the
// shared state it needs and its body. The dispatcher takes the arguments, checks the state and
// only then runs the body, so a refused call never reaches it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/desktop/commands/state.hpp"
#include "core/wire/device_info.hpp"

namespace vantorile::desktop::commands {

// A body's answer: compact JSON text of the value, or the error text.
using Reply = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(Reply)>;

inline Reply reply_null() { return std::string("null"); }
Reply reply_bool(bool v);
Reply reply_u64(std::uint64_t v);
Reply reply_string(std::string_view v);
Reply reply_optional_string(const std::optional<std::string>& v);
inline Reply reply_error(std::string text) { return std::unexpected(std::move(text)); }

enum class Mode : std::uint8_t { Sync, Async };

enum class ArgKind : std::uint8_t {
  Text,           // a string; absent or null refused
  TextOrNull,     // a string; absent or null: none
  Boolean,        // true or false; absent or null refused
  U32,            // integer 0..4294967295; absent or null refused
  U16OrNull,      // integer 0..65535; absent or null: none
  U32OrNull,      // integer 0..4294967295; absent or null: none
  Texts,          // array of strings; absent or null refused
  Value,          // any JSON value, null included; absent refused
  ValueOrNull,    // any JSON value; absent or null: none
  ConnectDevice,  // the connect record; absent or null refused
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// Shared state a body needs beside the runtime (bit set).
enum Needs : std::uint8_t {
  kNeedsNothing = 0,
  kNeedsService = 1,
  kNeedsApp = 2,
  kNeedsKeeper = 4,
  kNeedsQuitConfirmed = 8,
};

// The decoded arguments of one call, looked up by key. Only the kinds declared for the key are
// stored; asking for another kind is a programming error.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint32_t, std::uint16_t, std::vector<std::string>,
                             nlohmann::json, core::ConnectDeviceRequest>;

  void add(std::string_view key, Value v) { values_.emplace_back(key, std::move(v)); }

  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  std::optional<std::string> text_or_null(std::string_view key) const { return opt<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
  std::optional<std::uint16_t> u16_or_null(std::string_view key) const { return opt<std::uint16_t>(key); }
  std::optional<std::uint32_t> u32_or_null(std::string_view key) const { return opt<std::uint32_t>(key); }
  const std::vector<std::string>& texts(std::string_view key) const { return get<std::vector<std::string>>(key); }
  const nlohmann::json& value(std::string_view key) const { return get<nlohmann::json>(key); }
  std::optional<nlohmann::json> value_or_null(std::string_view key) const { return opt<nlohmann::json>(key); }
  const core::ConnectDeviceRequest& device(std::string_view key) const { return get<core::ConnectDeviceRequest>(key); }

 private:
  const Value& find(std::string_view key) const;
  template <class T>
  const T& get(std::string_view key) const {
    return std::get<T>(find(key));
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const auto& v = find(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<T>(v);
  }

  std::vector<std::pair<std::string_view, Value>> values_;
};

using SyncBody = std::function<Reply(const Args&, State&)>;
// Arguments and state are the task's own copies.
using AsyncBody = std::function<asio::awaitable<Reply>(Args, State)>;

struct Command {
  std::string_view name;
  Mode mode = Mode::Async;
  std::vector<ArgSpec> args;
  std::uint8_t needs = kNeedsNothing;
  SyncBody sync_body;    // Mode::Sync
  AsyncBody async_body;  // Mode::Async; neither set: refused as having no handler
};

// Takes the command's arguments from the call's object, in declaration order; the first that
// fails gives "invalid args `{key}` for command `{name}`: {cause}".
[[nodiscard]] std::expected<Args, std::string> take_args(const Command& command, const nlohmann::json& args);

// The answer of a routed command that has no handler (none in the table has).
std::string not_built_text(std::string_view name);

Command sync_command(std::string_view name, std::vector<ArgSpec> args, std::uint8_t needs, SyncBody body = {});
Command async_command(std::string_view name, std::vector<ArgSpec> args, std::uint8_t needs, AsyncBody body = {});

}  // namespace vantorile::desktop::commands
