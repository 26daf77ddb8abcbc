#pragma once
// Byte counts that add up without wrapping.

#include <cstdint>
#include <limits>

namespace vantorile::service {

// a + b, or the largest count when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

}  // namespace vantorile::service
