#pragma once
// A small RAII layer over the SQLite C API: a connection, a prepared statement with positional
// binding, and a read-only view of the current row. Every failure is a CoreError of kind Database
// carrying the SQLite result code and text. Values only ever reach SQL as bound parameters.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantorile::core {

// The primary SQLite result code of a store error (SQLITE_CONSTRAINT, SQLITE_BUSY ...); the
// error itself carries the extended code. 0 when the error did not come from SQLite.
int sql_primary_code(const CoreError& e);

// One column of the current row, read by position. The strict readers accept only the storage
// class of their type (an INTEGER column does not read as text, NULL reads only into an optional)
// and integers only within the type's range; a column index past the end is an error too.
// Lenient reads are spelled `row.flag(11).value_or(false)`.
class SqlRow {
 public:
  explicit SqlRow(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  bool is_null(int i) const;

  [[nodiscard]] Result<std::string> text(int i) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int i) const;
  [[nodiscard]] Result<std::int64_t> i64(int i) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_i64(int i) const;
  [[nodiscard]] Result<std::int32_t> i32(int i) const;
  [[nodiscard]] Result<std::optional<std::int32_t>> optional_i32(int i) const;
  [[nodiscard]] Result<std::uint32_t> u32(int i) const;
  [[nodiscard]] Result<std::uint64_t> u64(int i) const;  // a negative value does not read
  [[nodiscard]] Result<bool> flag(int i) const;          // read as a 32-bit integer, true when not 0

  // Reads consecutive columns from `first` into the given fields by their types, strictly; the
  // first failure stops the read. Supported field types are those of the readers above.
  template <typename... Fields>
  [[nodiscard]] VoidResult read(int first, Fields&... fields) const {
    VoidResult r;
    int i = first;
    auto one = [&](auto& field) {
      if (r) r = read_one(i, field);
      ++i;
    };
    (one(fields), ...);
    return r;
  }

 private:
  [[nodiscard]] VoidResult read_one(int i, std::string& out) const;
  [[nodiscard]] VoidResult read_one(int i, std::optional<std::string>& out) const;
  [[nodiscard]] VoidResult read_one(int i, std::int64_t& out) const;
  [[nodiscard]] VoidResult read_one(int i, std::optional<std::int64_t>& out) const;
  [[nodiscard]] VoidResult read_one(int i, std::int32_t& out) const;
  [[nodiscard]] VoidResult read_one(int i, std::optional<std::int32_t>& out) const;
  [[nodiscard]] VoidResult read_one(int i, std::uint32_t& out) const;
  [[nodiscard]] VoidResult read_one(int i, std::uint64_t& out) const;
  [[nodiscard]] VoidResult read_one(int i, bool& out) const;

  [[nodiscard]] Result<std::int64_t> integer(int i) const;

  sqlite3_stmt* stmt_;
};

// A prepared statement, finalized when it goes out of scope. Binding never fails on the spot:
// the first binding error is kept and returned by the next step(), execute() or query.
class SqlStatement {
 public:
  SqlStatement() = default;
  SqlStatement(SqlStatement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), bind_error_(std::move(o.bind_error_)) {}
  SqlStatement& operator=(SqlStatement&& o) noexcept;
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;
  ~SqlStatement();

  // Positional binding, 1-based ("?1" is index 1). Texts are copied into the statement.
  SqlStatement& bind(int index, std::string_view text);
  SqlStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  SqlStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqlStatement& bind(int index, std::nullopt_t);
  SqlStatement& bind(int index, std::nullptr_t) { return bind(index, std::nullopt); }
  SqlStatement& bind(int index, double value);
  // Integers of any width and booleans (as 0 or 1); an unsigned value above the largest signed
  // 64-bit integer cannot be stored and fails the statement.
  template <std::integral T>
  SqlStatement& bind(int index, T value) {
    if constexpr (std::same_as<T, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_signed_v<T>) {
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else {
      if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return bind_out_of_range(index, static_cast<std::uint64_t>(value));
      }
      return bind_int64(index, static_cast<std::int64_t>(value));
    }
  }
  template <typename T>
  SqlStatement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds ?1, ?2 ... in order; the count must match the statement's parameters.
  template <typename... Args>
  SqlStatement& bind_all(const Args&... args) {
    check_parameter_count(static_cast<int>(sizeof...(Args)));
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // One step: true when a row is ready (read it with row()), false when the statement is done.
  [[nodiscard]] Result<bool> step();
  SqlRow row() const { return SqlRow(stmt_); }
  // Steps to the end and returns the number of rows changed (a writing statement).
  [[nodiscard]] Result<std::int64_t> execute();
  // Makes the statement ready to run again; bindings are kept until rebound or cleared.
  void reset();
  void clear_bindings();

  // Single-row read: no row is the absent result. `map` is Result<T>(const SqlRow&).
  template <typename Map>
  auto query_optional(Map&& map)
      -> Result<std::optional<typename std::invoke_result_t<Map&, const SqlRow&>::value_type>> {
    using T = typename std::invoke_result_t<Map&, const SqlRow&>::value_type;
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<T>();
    auto v = map(row());
    if (!v) return fail(v.error());
    return std::optional<T>(std::move(*v));
  }

  // Every row in statement order; the first row that fails to map fails the whole read.
  template <typename Map>
  auto query_list(Map&& map) -> Result<std::vector<typename std::invoke_result_t<Map&, const SqlRow&>::value_type>> {
    return collect(map, false);
  }

  // Every row that maps, in statement order; rows that fail to map are skipped. A failing step
  // (an SQLite error, not a mapping error) still fails the read.
  template <typename Map>
  auto query_list_lenient(Map&& map)
      -> Result<std::vector<typename std::invoke_result_t<Map&, const SqlRow&>::value_type>> {
    return collect(map, true);
  }

  // True when the statement yields at least one row (the "SELECT 1 ..." existence checks).
  [[nodiscard]] Result<bool> exists();

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class SqlConnection;
  explicit SqlStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  SqlStatement& bind_int64(int index, std::int64_t value);
  SqlStatement& bind_out_of_range(int index, std::uint64_t value);
  void check_parameter_count(int given);
  void note_bind_result(int rc);

  template <typename Map>
  auto collect(Map& map, bool lenient)
      -> Result<std::vector<typename std::invoke_result_t<Map&, const SqlRow&>::value_type>> {
    using T = typename std::invoke_result_t<Map&, const SqlRow&>::value_type;
    std::vector<T> out;
    for (;;) {
      auto more = step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      auto v = map(row());
      if (v) {
        out.push_back(std::move(*v));
      } else if (!lenient) {
        return fail(v.error());
      }
    }
  }

  sqlite3_stmt* stmt_ = nullptr;
  std::optional<CoreError> bind_error_;
};

// One SQLite connection, closed when it goes out of scope. Not thread-safe: one user at a time
// (the pool guarantees that).
class SqlConnection {
 public:
  SqlConnection() = default;
  SqlConnection(SqlConnection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqlConnection& operator=(SqlConnection&& o) noexcept;
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;
  ~SqlConnection();

  // Opens with the given SQLITE_OPEN_* flags.
  [[nodiscard]] static Result<SqlConnection> open(const std::string& path, int flags);

  // Runs a batch of statements (no parameters, no rows kept).
  [[nodiscard]] VoidResult execute_batch(const std::string& sql);
  // Prepares exactly one statement; text after it is refused.
  [[nodiscard]] Result<SqlStatement> prepare(std::string_view sql);

  // Prepare, bind ?1..?n, step to the end: the number of rows changed.
  template <typename... Args>
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    return stmt->bind_all(args...).execute();
  }
  template <typename Map, typename... Args>
  auto query_optional(std::string_view sql, Map&& map, const Args&... args) {
    using R = decltype(std::declval<SqlStatement&>().query_optional(map));
    auto stmt = prepare(sql);
    if (!stmt) return R(fail(stmt.error()));
    return stmt->bind_all(args...).query_optional(map);
  }
  template <typename Map, typename... Args>
  auto query_list(std::string_view sql, Map&& map, const Args&... args) {
    using R = decltype(std::declval<SqlStatement&>().query_list(map));
    auto stmt = prepare(sql);
    if (!stmt) return R(fail(stmt.error()));
    return stmt->bind_all(args...).query_list(map);
  }
  template <typename Map, typename... Args>
  auto query_list_lenient(std::string_view sql, Map&& map, const Args&... args) {
    using R = decltype(std::declval<SqlStatement&>().query_list_lenient(map));
    auto stmt = prepare(sql);
    if (!stmt) return R(fail(stmt.error()));
    return stmt->bind_all(args...).query_list_lenient(map);
  }
  template <typename... Args>
  [[nodiscard]] Result<bool> exists(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(stmt.error());
    return stmt->bind_all(args...).exists();
  }

  // Runs `body(SqlConnection&)`, which returns Result<T> or VoidResult, inside "BEGIN DEFERRED"
  // ... "COMMIT". When the body or the commit fails, "ROLLBACK" runs if the connection is still in
  // the transaction (its own failure ignored) and the first error is returned; a failed BEGIN is
  // returned as it is. A deferred transaction takes the write lock at its first write; one that
  // reads before it writes can fail busy at that write when another connection wrote meanwhile.
  template <typename Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&, SqlConnection&> {
    if (auto b = execute_batch("BEGIN DEFERRED"); !b) return fail(b.error());
    auto r = body(*this);
    if (!r) {
      rollback_if_open();
      return r;
    }
    if (auto c = execute_batch("COMMIT"); !c) {
      rollback_if_open();
      return fail(c.error());
    }
    return r;
  }

  bool in_transaction() const;
  void rollback_if_open();
  std::int64_t last_insert_rowid() const;
  // The error of the last failed call on this connection, as a store error.
  CoreError last_error() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit SqlConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A writing statement's outcome without its row count.
[[nodiscard]] inline VoidResult without_count(const Result<std::int64_t>& changed) {
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace vantorile::core
