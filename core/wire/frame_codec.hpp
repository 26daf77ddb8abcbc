#pragma once
// Encoding helpers shared by the session control frames and the pool frames. Internal: included
// only by control_frames.cpp and pool_frames.cpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/json/json_record.hpp"

namespace vantorile::core::frame_codec {

// A tag byte followed by a big-endian u64.
inline constexpr std::size_t kTaggedU64Len = 9;

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
std::vector<std::uint8_t> tagged_json(std::uint8_t tag, const T& record) {
  std::vector<std::uint8_t> out{tag};
  const std::string text = json::write_json(record);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

template <class T>
[[nodiscard]] Result<T> decode_json(std::span<const std::uint8_t> rest, const char* what) {
  auto r = json::read_json<T>(as_text(rest));
  if (!r) return fail(CoreError::protocol(fmt::format("{}: {}", what, r.error().cause_message())));
  return r;
}

inline std::vector<std::uint8_t> tagged_u64_be(std::uint8_t tag, std::uint64_t value) {
  std::vector<std::uint8_t> out(kTaggedU64Len);
  out[0] = tag;
  for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return out;
}

}  // namespace vantorile::core::frame_codec
