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
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(at[i]) << (8 * i);
  return value;
}

}  // namespace vantorile::core
