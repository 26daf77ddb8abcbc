// Another process holding a store's write lock: opens the file, takes BEGIN EXCLUSIVE, prints
// "locked" on standard output, holds the lock for the given milliseconds, commits and ends.
//   store_lock_holder <database file> <hold ms>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sqlite3.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_lock_holder <database file> <hold ms>\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    return 1;
  }
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "begin: %s\n", err ? err : "?");
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "commit: %s\n", err ? err : "?");
    return 1;
  }
  sqlite3_close(db);
  return 0;
}
