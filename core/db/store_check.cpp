#include "core/db/store_check.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <fstream>
#include <sys/stat.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/base/log.hpp"
#include "core/db/sqlite.hpp"
#include "core/files/private_files.hpp"

namespace vantorile::core {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kSideFiles = {"-wal", "-shm"};

fs::path side_file(const fs::path& path, std::string_view suffix) {
  fs::path p = path;
  p += std::string(suffix);
  return p;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// A write-ahead log's 32-byte header: magic, format 3007000, and the checksum of its first 24
// bytes in the byte order the magic names. Frames past a torn one are SQLite's own business; a
// log whose header is wrong would be thrown away silently with every commit in it.
bool wal_header_is_valid(const fs::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  std::array<unsigned char, 32> h{};
  if (!in.read(reinterpret_cast<char*>(h.data()), h.size())) return false;
  const std::uint32_t magic = be32(h.data());
  if (magic != 0x377f0682u && magic != 0x377f0683u) return false;
  if (be32(h.data() + 4) != 3007000u) return false;
  const bool big_endian = (magic & 1u) != 0;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;
  for (std::size_t i = 0; i < 24; i += 8) {
    const std::uint32_t x0 = big_endian ? be32(h.data() + i) : le32(h.data() + i);
    const std::uint32_t x1 = big_endian ? be32(h.data() + i + 4) : le32(h.data() + i + 4);
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
  return s0 == be32(h.data() + 24) && s1 == be32(h.data() + 28);
}

std::string unix_ms_text() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Copies the file and its side files aside; the path of the copy, or empty when none was made.
fs::path copy_aside(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  fs::path copy = path;
  copy += ".damaged-" + unix_ms_text();
  for (int n = 1; ::lstat(copy.c_str(), &st) == 0; ++n) {
    copy = path;
    copy += fmt::format(".damaged-{}-{}", unix_ms_text(), n);
  }
  std::error_code ec;
  if (!fs::copy_file(path, copy, ec) || ec) {
    db_log()->error("Could not copy the damaged store {} aside: {}", path.string(), ec.message());
    return {};
  }
  (void)restrict_to_owner(copy);
  for (std::string_view suffix : kSideFiles) {
    const fs::path from = side_file(path, suffix);
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const fs::path to = side_file(copy, suffix);
    if (fs::copy_file(from, to, ec) && !ec) {
      (void)restrict_to_owner(to);
    } else {
      db_log()->error("Could not copy {} aside: {}", from.string(), ec.message());
    }
  }
  return copy;
}

// Moves a log whose header is not valid (and its index) out of SQLite's way, keeping its bytes:
// SQLite would drop such a log at the next write and the store beside it is whole. The text for
// the user, or why it could not be moved.
std::expected<std::string, std::string> set_wal_aside(const fs::path& path) {
  const fs::path wal = side_file(path, "-wal");
  const std::string stamp = unix_ms_text();
  fs::path kept = wal;
  kept += ".damaged-" + stamp;
  std::error_code ec;
  fs::rename(wal, kept, ec);
  if (ec) {
    return std::unexpected(fmt::format("the write-ahead log {} has no valid header and could not be set aside: {}",
                                       wal.string(), ec.message()));
  }
  (void)restrict_to_owner(kept);
  const fs::path shm = side_file(path, "-shm");
  if (fs::exists(shm, ec)) {
    fs::path shm_kept = shm;
    shm_kept += ".damaged-" + stamp;
    fs::rename(shm, shm_kept, ec);
  }
  std::string text = fmt::format(
      "The store's write-ahead log {} was damaged (no valid header) and was set aside as {}; the store was opened "
      "without it",
      wal.string(), kept.string());
  db_log()->warn("{}", text);
  return text;
}

}  // namespace

bool is_store_damage_code(int primary_code) {
  return primary_code == SQLITE_CORRUPT || primary_code == SQLITE_NOTADB || primary_code == SQLITE_CANTOPEN;
}

CoreError store_damaged(const fs::path& path, int code, std::string_view cause) {
  std::string message = fmt::format("store damaged: {}: {}", path.string(), cause);
  const fs::path copy = copy_aside(path);
  if (!copy.empty()) message += fmt::format("; copy kept at {}", copy.string());
  db_log()->error("{}", message);
  return CoreError(DatabaseError{code, std::move(message)});
}

VoidResult check_store_file(const fs::path& path, std::string* set_aside) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // a first start, or SQLite's own error to come
  if (!S_ISREG(st.st_mode)) return fail(store_damaged(path, SQLITE_CANTOPEN, "not a regular file"));
  if (st.st_size == 0) {
    return fail(store_damaged(path, SQLITE_NOTADB, "the file is empty (0 bytes); the history it held is gone"));
  }
  const fs::path wal = side_file(path, "-wal");
  if (::stat(wal.c_str(), &st) == 0 && st.st_size > 0 && !wal_header_is_valid(wal)) {
    auto moved = set_wal_aside(path);
    if (!moved) return fail(store_damaged(path, SQLITE_CORRUPT, moved.error()));
    if (set_aside) *set_aside = *moved;
  }

  auto conn = SqlConnection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    const int code = sql_primary_code(conn.error());
    if (is_store_damage_code(code)) return fail(store_damaged(path, code, conn.error().cause_message()));
    return {};  // the pool reports it
  }
  sqlite3_busy_timeout(conn->raw(), 5000);
  std::vector<std::string> problems;
  auto rows = conn->query_list("PRAGMA quick_check(3)", [](const SqlRow& row) { return row.text(0); });
  if (!rows) {
    const int code = sql_primary_code(rows.error());
    if (is_store_damage_code(code)) return fail(store_damaged(path, code, rows.error().cause_message()));
    // Busy or locked: someone else holds the file; nothing here says it is damaged.
    db_log()->warn("quick_check of {} could not run: {}", path.string(), rows.error().cause_message());
    return {};
  }
  if (rows->size() == 1 && (*rows)[0] == "ok") return {};
  std::string found;
  for (const auto& r : *rows) found += (found.empty() ? "" : "; ") + r;
  return fail(store_damaged(path, SQLITE_CORRUPT, fmt::format("quick_check found damage: {}", found)));
}

void restrict_store_files(const fs::path& path) {
  std::vector<fs::path> files{path};
  for (std::string_view suffix : kSideFiles) files.push_back(side_file(path, suffix));
  for (const auto& f : files) {
    auto changed = restrict_to_owner(f);
    if (!changed) {
      db_log()->warn("Could not restrict {} to its owner: {}", f.string(), changed.error().display());
    } else if (*changed) {
      db_log()->warn("{} was readable by other users; restricted it to its owner", f.string());
    }
  }
}

}  // namespace vantorile::core
