/*
 * Parses and serialises JSON payloads and reports failure as an empty optional instead of a JSON
 * exception. Text passes a nesting check before it reaches the recursive structures of the JSON
 * library.
 */
#include "core/db/payload_json.hpp"

#include <nlohmann/json.hpp>

namespace vantorile::core {

namespace {
// Depth of brackets outside strings; the parser decides everything else.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Objects and arrays count together: level 127 is accepted, level 128 refused.
      if (++depth > kMaxPayloadJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}
}  // namespace

std::optional<nlohmann::json> parse_payload_json(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> dump_payload_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace vantorile::core
