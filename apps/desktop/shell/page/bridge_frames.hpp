#pragma once
// The frames between the page and the native side (see ui/src/bridge/protocol.ts):
//   call   {"id": n, "cmd": text, "args": object}       page -> native
//   answer {"id": n, "ok": true, "value": any}           native -> page
//          {"id": n, "ok": false, "error": text}
//   event  {"event": name, "payload": any}               native -> page
// and the script text that hands an answer or an event to the page.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_instances.hpp"

namespace vantorile::desktop {

// A command's answer: the JSON text of its value (placed into the answer frame as it is, so a
// record keeps its key order) or the error text the page rejects with.
using CommandAnswer = std::expected<std::string, std::string>;
using AnswerFn = std::function<void(CommandAnswer)>;
// Where page calls go: the name, the arguments and the one-shot answer, which may be called on
// any thread.
using CommandRouter = std::function<void(std::string name, nlohmann::json args, AnswerFn answer)>;

struct CallFrame {
  std::int64_t id = 0;
  std::string cmd;
  nlohmann::json args;
};

// A call frame from its JSON text. An error names what is wrong; `id` is kept when it was
// readable, so the caller can still answer.
struct CallParseError {
  std::string reason;
  std::optional<std::int64_t> id;
};
[[nodiscard]] std::expected<CallFrame, CallParseError> parse_call_frame(std::string_view text);

std::string answer_frame_json(std::int64_t id, const CommandAnswer& answer);
// The event frame with `payload_json` placed as it is (already JSON text).
std::string event_frame_json(std::string_view event, std::string_view payload_json);

// `text` as a JavaScript string literal in double quotes: quotes, backslashes, control
// characters, U+2028 and U+2029 escaped; invalid UTF-8 replaced.
std::string js_string_literal(std::string_view text);

// The scripts that hand a frame to the page's hooks (nothing happens before the page set them).
std::string answer_script(std::string_view frame_json);
std::string event_script(std::string_view frame_json);

}  // namespace vantorile::desktop
