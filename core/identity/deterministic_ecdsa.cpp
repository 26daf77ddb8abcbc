/*
 * Signs a 32-byte digest with a P-256 private scalar without using random input. The scalar and
 * the reduced digest seed an HMAC generator, which yields candidate nonces until one gives a
 * usable r and s. Equal inputs pass through the same candidates and end in the same bytes, so
 * changing the order or width of what is fed to the HMAC changes the signatures.
 */
#include "core/identity/deterministic_ecdsa.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include "core/base/openssl_error.hpp"
#include "core/identity/openssl_free.hpp"

namespace vantorile::core {

namespace {

using BnPtr = std::unique_ptr<BIGNUM, OpensslFree<BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OpensslFree<BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, OpensslFree<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, OpensslFree<EC_POINT_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, OpensslFree<ECDSA_SIG_free>>;

using Block = std::array<std::uint8_t, 32>;

// Joins the parts without separators or lengths, so callers must pass parts of fixed width.
Block hmac(const Block& key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> data;
  for (auto p : parts) data.insert(data.end(), p.begin(), p.end());
  Block out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

CoreError sign_error(const char* what) {
  return CoreError::tls_handshake_failed(std::string("deterministic signature: ") + what + ": " +
                                         openssl_error_text("unknown error"));
}

}  // namespace

Result<std::vector<std::uint8_t>> ecdsa_p256_sign_deterministic(std::span<const std::uint8_t, 32> private_scalar,
                                                                std::span<const std::uint8_t, 32> digest) {
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr ctx(BN_CTX_new());
  if (!group || !ctx) return fail(sign_error("setup"));
  const BIGNUM* q = EC_GROUP_get0_order(group.get());
  BnPtr x(BN_bin2bn(private_scalar.data(), 32, nullptr));
  BnPtr e(BN_bin2bn(digest.data(), 32, nullptr));
  // A private scalar must lie between 1 and q - 1, where q is the order of the group.
  if (!x || !e || BN_is_zero(x.get()) || BN_cmp(x.get(), q) >= 0) return fail(sign_error("private scalar"));

  // The order of P-256 is 256 bits long, as the digest is: bits2int is the plain integer.
  BnPtr h(BN_new());
  if (!h || BN_nnmod(h.get(), e.get(), q, ctx.get()) != 1) return fail(sign_error("digest"));
  Block xo{};
  Block ho{};
  // Padding to 32 bytes keeps leading zeros, which the seed needs to have its fixed width.
  BN_bn2binpad(x.get(), xo.data(), 32);
  BN_bn2binpad(h.get(), ho.data(), 32);

  Block v;
  v.fill(0x01);
  Block k_key{};
  const std::uint8_t zero = 0x00;
  const std::uint8_t one = 0x01;
  // The 0x00 and 0x01 bytes make the two key updates differ although the other inputs are the
  // same.
  k_key = hmac(k_key, {v, {&zero, 1}, xo, ho});
  v = hmac(k_key, {v});
  k_key = hmac(k_key, {v, {&one, 1}, xo, ho});
  v = hmac(k_key, {v});

  PointPtr point(EC_POINT_new(group.get()));
  BnPtr k(BN_new());
  BnPtr rx(BN_new());
  BnPtr r(BN_new());
  BnPtr s(BN_new());
  BnPtr kinv(BN_new());
  if (!point || !k || !rx || !r || !s || !kinv) return fail(sign_error("setup"));
  for (int round = 0; round < 64; ++round) {
    v = hmac(k_key, {v});
    BN_bin2bn(v.data(), 32, k.get());
    // A candidate outside 1 to q - 1 is thrown away, not reduced modulo q, as reducing would
    // favour small nonces.
    const bool usable = !BN_is_zero(k.get()) && BN_cmp(k.get(), q) < 0;
    // The chain computes r as the x coordinate of k times the generator modulo q, then s = (r * x
    // + h) / k modulo q. The first failing step ends it and the next candidate is tried.
    if (usable && EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) == 1 &&
        EC_POINT_get_affine_coordinates(group.get(), point.get(), rx.get(), nullptr, ctx.get()) == 1 &&
        BN_nnmod(r.get(), rx.get(), q, ctx.get()) == 1 && !BN_is_zero(r.get()) &&
        BN_mod_inverse(kinv.get(), k.get(), q, ctx.get()) != nullptr &&
        BN_mod_mul(s.get(), r.get(), x.get(), q, ctx.get()) == 1 &&
        BN_mod_add(s.get(), s.get(), h.get(), q, ctx.get()) == 1 &&
        BN_mod_mul(s.get(), s.get(), kinv.get(), q, ctx.get()) == 1 && !BN_is_zero(s.get())) {
      SigPtr sig(ECDSA_SIG_new());
      // On success the signature object takes ownership of r and s, hence the releases.
      if (!sig || ECDSA_SIG_set0(sig.get(), r.release(), s.release()) != 1) return fail(sign_error("signature"));
      const int n = i2d_ECDSA_SIG(sig.get(), nullptr);
      if (n <= 0) return fail(sign_error("encoding"));
      std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
      unsigned char* p = der.data();
      i2d_ECDSA_SIG(sig.get(), &p);
      return der;
    }
    // Key and value both move on after a rejected candidate, so the next round draws a different
    // one.
    const Block v_before = v;
    k_key = hmac(k_key, {v_before, {&zero, 1}});
    v = hmac(k_key, {v});
  }
  return fail(sign_error("no usable nonce"));
}

}  // namespace vantorile::core
