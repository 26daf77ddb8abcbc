#pragma once
// Small readings and writings of generic JSON values (nlohmann::json) the layers share.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vantorile::core::json {

// Compact text as nlohmann writes it (keys sorted, raw UTF-8); invalid UTF-8 becomes U+FFFD
// instead of an exception.
std::string dump_compact(const nlohmann::json& v);

// A non-negative integer (a byte count or size); none for any other value.
std::optional<std::uint64_t> as_size(const nlohmann::json& v);

}  // namespace vantorile::core::json
