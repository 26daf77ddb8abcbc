#pragma once
// Files for transfer tests: pseudo-random contents written a block at a time, sparse files that
// take no room, and the SHA-256 of a file read from disk.

#include <cstdint>
#include <filesystem>
#include <string>

namespace vantorile::test {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Writes `size` pseudo-random bytes (from `seed`) a block at a time, never the whole file in
// memory; makes the parent folders first.
void write_random_file(const std::filesystem::path& p, std::uint64_t size, std::uint64_t seed);

// A file of `size` bytes that is all hole: for transfers that must keep running.
void write_sparse_file(const std::filesystem::path& p, std::uint64_t size);

// Bytes the file really holds on disk (a partial file is made at its full length up front); 0 when
// it is missing.
std::uint64_t allocated_bytes(const std::filesystem::path& p);

// The whole file as bytes; empty when it cannot be read.
std::string read_all(const std::filesystem::path& p);

// The lower-case hex SHA-256 of the file's contents.
std::string sha256_of(const std::filesystem::path& p);

}  // namespace vantorile::test
