/*
 * Turns a page's call text into a checked frame, and answers and events into JSON frames wrapped
 * in script text. An outgoing frame is built first by answer_frame_json or event_frame_json, then
 * quoted by js_string_literal inside answer_script or event_script, so the page's hook receives it
 * as one string. Nothing here keeps state between calls.
 */
#include "apps/desktop/shell/page/bridge_frames.hpp"

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace vantorile::desktop {

using nlohmann::json;

std::expected<CallFrame, CallParseError> parse_call_frame(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::unexpected(CallParseError{"call frame is not a JSON object", {}});
  const auto id = v.find("id");
  // An unsigned number above the signed range wraps to a negative one here and is refused too:
  // 18446744073709551615 becomes -1. A value written 1.0 is a float and fails the integer test.
  if (id == v.end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) {
    return std::unexpected(CallParseError{"call frame has no positive integer id", {}});
  }
  CallFrame f;
  f.id = id->get<std::int64_t>();
  const auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string())
    return std::unexpected(CallParseError{"call frame has no command name", f.id});
  f.cmd = cmd->get<std::string>();
  const auto args = v.find("args");
  if (args == v.end() || args->is_null()) {
    f.args = json::object();
  } else if (args->is_object()) {
    f.args = std::move(*args);
  } else {
    return std::unexpected(CallParseError{"call arguments are not an object", f.id});
  }
  return f;
}

std::string answer_frame_json(std::int64_t id, const CommandAnswer& answer) {
  // The value must already be valid JSON, as it is not checked: id 7 and [1] give
  // {"id":7,"ok":true,"value":[1]}.
  if (answer) return fmt::format("{{\"id\":{},\"ok\":true,\"value\":{}}}", id, *answer);
  // Error text may hold invalid UTF-8; the replace handler keeps dump from throwing on it.
  return fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", id,
                     json(answer.error()).dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string event_frame_json(std::string_view event, std::string_view payload_json) {
  return fmt::format("{{\"event\":{},\"payload\":{}}}",
                     json(std::string(event)).dump(-1, ' ', false, json::error_handler_t::replace), payload_json);
}

std::string js_string_literal(std::string_view raw) {
  // Declared out here because raw may view it until the end.
  std::string valid;
  if (!core::is_valid_utf8(raw)) {
    valid = core::lossy_utf8(raw);
    raw = valid;
  }
  std::string out;
  out.reserve(raw.size() + 16);
  out.push_back('"');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      // Line and paragraph separators end a string literal in older script engines.
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // With the loop's own step this passes all three bytes.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string answer_script(std::string_view frame_json) {
  return fmt::format("window.__vantorileNative && window.__vantorileNative.onAnswer({});",
                     js_string_literal(frame_json));
}

std::string event_script(std::string_view frame_json) {
  return fmt::format("window.__vantorileNative && window.__vantorileNative.onEvent({});",
                     js_string_literal(frame_json));
}

}  // namespace vantorile::desktop
