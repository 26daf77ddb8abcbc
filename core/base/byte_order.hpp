#pragma once
// Little-endian integers of the fixed binary layouts (chunk frames, resume manifest).

#include <cstddef>
#include <cstdint>

namespace vantorile::core {

template <typename T>
void put_le(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <typename T>
T get_le(const std::uint8_t* at) {
  // Gathered in 64 bits: a narrower T is promoted to int by the shift.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return static_cast<T>(value);
}

}  // namespace vantorile::core
