#pragma once
// ECDSA over P-256 with the nonce derived from the key and the digest (RFC 6979, HMAC-SHA-256),
// so that the same key signs the same certificate body into the same bytes. That is what lets a
// lost certificate be made again from the key with the fingerprint peers pinned.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"

namespace vantorile::core {

// The DER ECDSA-Sig-Value of the 32-byte digest under the 32-byte private scalar (big-endian).
[[nodiscard]] Result<std::vector<std::uint8_t>> ecdsa_p256_sign_deterministic(
    std::span<const std::uint8_t, 32> private_scalar, std::span<const std::uint8_t, 32> digest);

}  // namespace vantorile::core
