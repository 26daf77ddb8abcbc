/*
 * Encrypts text before it is stored and turns stored text back into plaintext, using AES-256-GCM
 * from OpenSSL with a fresh random nonce for each value. Writing goes from encrypt_payload through
 * seal to Base64 under a version prefix. Reading goes from decode_stored_payload, which sorts out
 * the stored form, to decrypt_payload and open_sealed. The directions fail differently: a write
 * returns an error, while a read logs a warning and hands back the corrupted marker. The
 * forced-failure counters are shared between threads under a mutex.
 */
#include "core/db/payload_crypto.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/utf8.hpp"

namespace vantorile::core {

namespace {

constexpr std::string_view kPrefixV1 = "ENC:v1:";
constexpr std::string_view kPrefix = "ENC:";
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// EVP takes int lengths; longer texts go through in chunks.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// Test seam; the atomic keeps the normal path free of the lock.
std::atomic<bool> g_forced_armed{false};
std::mutex g_forced_mutex;
int g_forced_skip = 0;
int g_forced_failures = 0;

// Uses up one step of the armed plan per call, skips before failures. After
// fail_next_encryptions(2, 1) the calls give false, true, true and then false. The counters are
// read under the lock, so a relaxed load of the flag is enough.
bool forced_failure() {
  if (!g_forced_armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(g_forced_mutex);
  if (g_forced_failures == 0) return false;
  if (g_forced_skip > 0) {
    --g_forced_skip;
    return false;
  }
  --g_forced_failures;
  return true;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Takes the earliest error from this thread's OpenSSL queue and clears the rest, so a later
// failure is not reported with a stale reason.
std::string openssl_reason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// nonce || ciphertext || tag, or the reason it could not be made.
std::expected<std::vector<std::uint8_t>, std::string> seal(const PayloadKey& key, std::string_view plaintext) {
  if (forced_failure()) return std::unexpected("forced failure");
  // Sized once for all three parts, so later writes go to fixed offsets: 5 bytes of text need 33
  // bytes, with the nonce at 0, the ciphertext at 12 and the tag at 17.
  std::vector<std::uint8_t> out(kNonceLen + plaintext.size() + kTagLen);
  // GCM loses its protection when a nonce repeats under one key, so a failed random generator ends
  // the call before the cipher starts.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceLen)) != 1) return std::unexpected(openssl_reason());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(openssl_reason());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1) {
    return std::unexpected(openssl_reason());
  }
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  std::size_t done = 0;
  while (done < plaintext.size()) {
    const std::size_t chunk = std::min(kMaxChunk, plaintext.size() - done);
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen + done, &n, in + done, static_cast<int>(chunk)) != 1 ||
        static_cast<std::size_t>(n) != chunk) {
      return std::unexpected(openssl_reason());
    }
    done += chunk;
  }
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + done, &n) != 1 || n != 0) {
    return std::unexpected(openssl_reason());
  }
  // The tag exists only once EVP_EncryptFinal_ex has run, so this step has to come after it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          out.data() + kNonceLen + plaintext.size()) != 1) {
    return std::unexpected(openssl_reason());
  }
  return out;
}

// The plaintext of ciphertext || tag, or nothing when it does not verify.
std::optional<std::string> open_sealed(const PayloadKey& key, const std::uint8_t* nonce, const std::uint8_t* body,
                                       std::size_t body_len) {
  // Must come before the subtraction, which would wrap around on an unsigned size. A body of
  // exactly 16 bytes is a tag over empty text and passes.
  if (body_len < kTagLen) return std::nullopt;
  const std::size_t ct_len = body_len - kTagLen;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return std::nullopt;
  std::string plain(ct_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::size_t done = 0;
  while (done < ct_len) {
    const std::size_t chunk = std::min(kMaxChunk, ct_len - done);
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + done, &n, body + done, static_cast<int>(chunk)) != 1) return std::nullopt;
    done += chunk;
  }
  // The tag buffer is only read by OpenSSL despite the non-const parameter.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          const_cast<std::uint8_t*>(body + ct_len)) != 1) {
    return std::nullopt;
  }
  int n = 0;
  // The tag, set just before, is compared here; until then `plain` holds unverified bytes and must
  // not leave this function.
  if (EVP_DecryptFinal_ex(ctx.get(), out + done, &n) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return plain;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::string> encrypt_payload(const std::optional<PayloadKey>& key, std::string_view plaintext) {
  if (!key) return std::string(plaintext);
  auto sealed = seal(*key, plaintext);
  if (!sealed) {
    db_log()->error("encrypt_payload: AES-GCM encryption failed ({}); refusing to store the payload as plain text",
                    sealed.error());
    return fail(CoreError::database("payload encryption failed: " + sealed.error()));
  }
  std::string out(kPrefixV1);
  out += base64_encode(*sealed);
  return out;
}

std::string decode_stored_payload(const std::optional<PayloadKey>& key, std::string_view stored) {
  if (stored.starts_with(kPrefixV1)) return decrypt_payload(key, stored.substr(kPrefixV1.size()));
  if (!stored.starts_with(kPrefix)) return std::string(stored);
  const std::string_view rest = stored.substr(kPrefix.size());
  if (rest.starts_with('v')) {
    std::size_t i = 1;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    // A version needs a digit and a colon: "ENC:v2:abc" stops here as unknown, while "ENC:v2abc"
    // falls through and is decoded as Base64 without a version. Base64 has no colon, so the two
    // cannot be confused.
    if (i > 1 && i < rest.size() && rest[i] == ':') {
      db_log()->warn("decrypt_payload: unknown ENC version prefix v{}", rest.substr(1, i - 1));
      return std::string(kCorruptedMarker);
    }
  }
  return decrypt_payload(key, rest);
}

std::string decrypt_payload(const std::optional<PayloadKey>& key, std::string_view base64_text) {
  if (!key) {
    db_log()->warn("decrypt_payload: ENC payload but no key configured");
    return std::string(kCorruptedMarker);
  }
  auto bytes = base64_decode(base64_text);
  if (!bytes) {
    db_log()->warn("decrypt_payload: base64 decode failed: {}", bytes.error());
    return std::string(kCorruptedMarker);
  }
  // Keeps the pointer and length arithmetic below inside the buffer. Sizes from 13 to 27 pass here
  // and are turned away by the tag-length check in open_sealed.
  if (bytes->size() <= kNonceLen) {
    db_log()->warn("decrypt_payload: ciphertext too short ({} bytes, need ≥13)", bytes->size());
    return std::string(kCorruptedMarker);
  }
  auto plain = open_sealed(*key, bytes->data(), bytes->data() + kNonceLen, bytes->size() - kNonceLen);
  if (!plain) {
    db_log()->warn("decrypt_payload: AES-GCM verification failed (possible tampering or key mismatch)");
    return std::string(kCorruptedMarker);
  }
  // A matching tag shows only that these are the sealed bytes, and seal accepts any bytes, so the
  // encoding is tested separately.
  if (!is_valid_utf8(*plain)) {
    db_log()->warn("decrypt_payload: decrypted bytes are not valid UTF-8");
    return std::string(kCorruptedMarker);
  }
  return std::move(*plain);
}

namespace testing {
void fail_next_encryptions(int count, int after) {
  std::lock_guard lock(g_forced_mutex);
  g_forced_failures = count;
  g_forced_skip = after;
  g_forced_armed.store(count > 0);
}
}  // namespace testing

}  // namespace vantorile::core
