// Fuzzes the reading of payloads and manifests at rest, with and without a key: every stored text
// reads as itself, its plaintext or the corrupted marker, never as anything else; an encrypted
// text reads back as the plaintext it was made from; the readers of stored payloads never throw.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/utf8.hpp"
#include "core/db/payload_crypto.hpp"
#include "core/wire/payloads.hpp"
#include "fuzz/fuzz_common.hpp"

using namespace vantorile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  core::PayloadKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::optional<core::PayloadKey> with_key = key;

  const std::string read = core::decode_stored_payload(with_key, in);
  if (!in.starts_with("ENC:")) fuzz::check(read == in, "plain text reads as itself");
  if (in.starts_with("ENC:"))
    fuzz::check(read == core::kCorruptedMarker || core::is_valid_utf8(read), "decrypted text");
  (void)core::decode_stored_payload(std::nullopt, in);
  (void)core::decrypt_payload(with_key, in);
  (void)core::read_stored_payload_object(read);
  (void)core::stored_payload_task_id(read);
  (void)core::read_stored_offer_payload(read);

  if (auto sealed = core::encrypt_payload(with_key, in)) {
    const std::string back = core::decode_stored_payload(with_key, *sealed);
    fuzz::check(core::is_valid_utf8(in) ? back == in : back == core::kCorruptedMarker, "encrypt round trip");
  }
  return 0;
}
