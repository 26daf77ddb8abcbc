/*
 * Derives a publishable id from the OS machine id by a keyed one-way hash. machine_uuid tries the
 * known files in order, machine_uuid_from_file reads the text, and app_specific_machine_id
 * validates and hashes it. A missing file or malformed id leads on to the next file.
 */
#include "platform/machine_id.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vantorile::platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> app_specific_machine_id(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(ws) - b + 1);
  if (text.size() != 32) return std::nullopt;  // also refuses "uninitialized" of early boot

  std::array<unsigned char, 16> key{};
  bool all_zero = true;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "a7" gives 10 << 4 | 7 = 0xA7.
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
    all_zero = all_zero && key[i] == 0;
  }
  if (all_zero) return std::nullopt;

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(kMachineIdApplicationId.data()), kMachineIdApplicationId.size(), mac,
            &len) ||
      len < 16) {
    return std::nullopt;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    // The high half comes first, so 0xA7 prints as "a7"; the first 16 bytes of the hash give 32
    // digits.
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 0x0F];
  }
  return out;
}

std::optional<std::string> machine_uuid_from_file(const std::filesystem::path& machine_id_file) {
  std::ifstream in(machine_id_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail bit, so gcount tells how much arrived,
  // and the unused zero bytes are cut off.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return app_specific_machine_id(text);
}

std::optional<std::string> machine_uuid() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto id = machine_uuid_from_file(path)) return id;
  }
  return std::nullopt;
}

}  // namespace vantorile::platform
