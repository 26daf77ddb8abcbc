#include "tests/support/test_files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace vantorile::test {

namespace fs = std::filesystem;

std::uint64_t allocated_bytes(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

void write_random_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  // The AES-128-CTR key stream of a key made from the seed: the same bytes for the same seed, at
  // the speed of the crypto library. A generator compiled into the sanitizer build at -O0 took
  // most of the CPU of the folder tests.
  unsigned char key[16] = {};
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(seed >> (8 * i));
  const unsigned char iv[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key, iv) != 1) {
    throw std::runtime_error("write_random_file: no AES-128-CTR");
  }
  const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20));  // at most 1 MiB
  const std::vector<unsigned char> zeros(block);
  std::vector<unsigned char> bytes(block);
  while (size > 0) {
    const int n = static_cast<int>(std::min<std::uint64_t>(size, block));
    int got = 0;
    if (EVP_EncryptUpdate(ctx.get(), bytes.data(), &got, zeros.data(), n) != 1 || got != n) {
      throw std::runtime_error("write_random_file: AES-128-CTR failed");
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), n);
    size -= static_cast<std::uint64_t>(n);
  }
}

void write_sparse_file(const fs::path& p, std::uint64_t size) {
  { std::ofstream out(p, std::ios::binary); }
  fs::resize_file(p, size);
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_of(const fs::path& p) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(p, std::ios::binary);
  // A buffer per call: 64 KiB, so thousands of small files do not cost a MiB of zeroing each.
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace vantorile::test
