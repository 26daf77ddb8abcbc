#pragma once
// Damage checks of the store file before the pool writes anything to it, and the copy of a
// damaged file kept aside, so that a broken history is explained and never overwritten.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vantorile::core {

// True for the SQLite result codes that mean the file is damaged or not usable as a store
// (SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_CANTOPEN); waiting does not mend them.
bool is_store_damage_code(int primary_code);

// Looks at the store file as it lies: not a regular file, zero length, a file SQLite cannot
// read, or one whose `quick_check` finds damage. A missing file is fine (a first start). The
// error is the one store_damaged() makes. A write-ahead log whose header is not valid holds
// nothing SQLite would replay: it is set aside with its -shm as "<name>-wal.damaged-<unix ms>"
// and the store itself is checked and used; `set_aside`, when given, receives what was done.
[[nodiscard]] VoidResult check_store_file(const std::filesystem::path& path, std::string* set_aside = nullptr);

// The error of a damaged store: kind Database with an SQLite damage code and the message
// "store damaged: <path>: <cause>", followed by "; copy kept at <copy>" once the file (with its
// -wal and -shm) is copied aside as "<name>.damaged-<unix ms>".
CoreError store_damaged(const std::filesystem::path& path, int code, std::string_view cause);

// Ownership of the store's files: group and other bits taken off the file, -wal and -shm.
void restrict_store_files(const std::filesystem::path& path);

}  // namespace vantorile::core
