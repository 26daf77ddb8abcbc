#pragma once
// Reading and writing the generic JSON payload objects kept in the store (message payloads and
// folder manifests) with nlohmann::json, without exceptions.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vantorile::core {

// Nesting deeper than this is refused as not JSON, so hostile input cannot exhaust the stack.
inline constexpr int kMaxPayloadJsonDepth = 127;

// The value of a complete JSON text (only white space after it), or nothing when the text is not
// valid JSON (invalid UTF-8 included) or nests deeper than kMaxPayloadJsonDepth.
std::optional<nlohmann::json> parse_payload_json(std::string_view text);

// Compact text, object members in ascending byte order of their keys. Nothing when a string in
// the value is not valid UTF-8.
std::optional<std::string> dump_payload_json(const nlohmann::json& value);

}  // namespace vantorile::core
