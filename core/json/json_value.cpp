/*
 * Serialises already parsed nlohmann values and extracts sizes from them.
 */
#include "core/json/json_value.hpp"

#include <nlohmann/json.hpp>

namespace vantorile::core::json {

std::string dump_compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint64_t> as_size(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A value stored as signed, such as 5, still passes; -1 and 3.0 yield nothing.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace vantorile::core::json
