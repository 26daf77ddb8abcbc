/*
 * Turns raw SQLite calls into Result values: a connection prepares a statement, the statement
 * binds and steps, and a row view reads typed columns through the same statement handle. Failures
 * from SQLite carry its own code, while faults found by this layer, such as a wrong column type or
 * parameter count, carry code 0. Binding errors are parked in the statement and surface at the
 * next step, so bind calls can be chained. Columns must be read before the statement is stepped
 * again, reset or finalized.
 */
#include "core/db/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/base/utf8.hpp"

namespace vantorile::core {

namespace {

// With a handle, code and message come from the connection's last error, so call this before
// anything else runs on that handle; rc counts only when there is no handle.
CoreError sqlite_error(sqlite3* db, int rc) {
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return CoreError(DatabaseError{code, msg != nullptr ? msg : sqlite3_errstr(rc)});
}

// Errors of the reading layer itself (no SQLite code).
CoreError conversion_error(std::string message) { return CoreError(DatabaseError{0, std::move(message)}); }

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

bool only_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

}  // namespace

// The low byte of an extended code is the primary one: SQLITE_CONSTRAINT_UNIQUE, 2067, gives 2067
// & 0xff = 19, SQLITE_CONSTRAINT.
int sql_primary_code(const CoreError& e) {
  const auto* db = e.database_error();
  return db != nullptr ? (db->code & 0xff) : 0;
}

// ---- SqlRow ----

int SqlRow::column_count() const { return sqlite3_column_count(stmt_); }

// An index out of range gives false, so false alone does not prove that a value is there.
bool SqlRow::is_null(int i) const {
  return i >= 0 && i < column_count() && sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

namespace {
CoreError index_error(int i) { return conversion_error(fmt::format("Invalid column index: {}", i)); }

CoreError type_error(sqlite3_stmt* stmt, int i, int type) {
  const char* name = sqlite3_column_name(stmt, i);
  return conversion_error(
      fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type), i, name ? name : ""));
}
}  // namespace

Result<std::string> SqlRow::text(int i) const {
  if (i < 0 || i >= column_count()) return fail(index_error(i));
  const int type = sqlite3_column_type(stmt_, i);
  // The type is checked before the text is fetched, because sqlite3_column_text converts: an
  // integer 5 would come back as "5".
  if (type != SQLITE_TEXT) return fail(type_error(stmt_, i, type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked for after the text pointer, so that it counts the UTF-8 bytes of that text; using it as
  // the length keeps embedded zero bytes.
  const int n = sqlite3_column_bytes(stmt_, i);
  std::string out(p != nullptr ? p : "", static_cast<std::size_t>(n));
  if (!is_valid_utf8(out)) return fail(conversion_error(fmt::format("Invalid UTF-8 text at index: {}", i)));
  return out;
}

Result<std::optional<std::string>> SqlRow::optional_text(int i) const {
  if (i < 0 || i >= column_count()) return fail(index_error(i));
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(i);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> SqlRow::integer(int i) const {
  if (i < 0 || i >= column_count()) return fail(index_error(i));
  const int type = sqlite3_column_type(stmt_, i);
  if (type != SQLITE_INTEGER) return fail(type_error(stmt_, i, type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::int64_t> SqlRow::i64(int i) const { return integer(i); }

Result<std::optional<std::int64_t>> SqlRow::optional_i64(int i) const {
  if (i < 0 || i >= column_count()) return fail(index_error(i));
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = integer(i);
  if (!v) return fail(v.error());
  return std::optional<std::int64_t>(*v);
}

namespace {
template <typename T>
Result<T> narrow(std::int64_t v, int i) {
  // The upper bound is compared unsigned because the largest uint64 does not fit a signed 64-bit
  // integer. The v > 0 test keeps negatives out of that comparison, where -1 would turn into a
  // huge number and fail for int32. For uint32, 4294967296 fails the upper bound and -1 the lower.
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
    return fail(conversion_error(fmt::format("Integer {} out of range at index {}", v, i)));
  }
  return static_cast<T>(v);
}
}  // namespace

Result<std::int32_t> SqlRow::i32(int i) const {
  auto v = integer(i);
  if (!v) return fail(v.error());
  return narrow<std::int32_t>(*v, i);
}

Result<std::optional<std::int32_t>> SqlRow::optional_i32(int i) const {
  if (i < 0 || i >= column_count()) return fail(index_error(i));
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::int32_t>();
  auto v = i32(i);
  if (!v) return fail(v.error());
  return std::optional<std::int32_t>(*v);
}

Result<std::uint32_t> SqlRow::u32(int i) const {
  auto v = integer(i);
  if (!v) return fail(v.error());
  return narrow<std::uint32_t>(*v, i);
}

Result<std::uint64_t> SqlRow::u64(int i) const {
  auto v = integer(i);
  if (!v) return fail(v.error());
  return narrow<std::uint64_t>(*v, i);
}

// Going through i32 means 2 reads as true, but 4294967296 is a range error, not true.
Result<bool> SqlRow::flag(int i) const {
  auto v = i32(i);
  if (!v) return fail(v.error());
  return *v != 0;
}

namespace {
// On failure the target keeps its old value, so after a failed multi-column read the fields before
// the bad column are filled and the rest untouched.
template <typename T>
VoidResult assign(Result<T> r, T& out) {
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}
}  // namespace

VoidResult SqlRow::read_one(int i, std::string& out) const { return assign(text(i), out); }
VoidResult SqlRow::read_one(int i, std::optional<std::string>& out) const { return assign(optional_text(i), out); }
VoidResult SqlRow::read_one(int i, std::int64_t& out) const { return assign(i64(i), out); }
VoidResult SqlRow::read_one(int i, std::optional<std::int64_t>& out) const { return assign(optional_i64(i), out); }
VoidResult SqlRow::read_one(int i, std::int32_t& out) const { return assign(i32(i), out); }
VoidResult SqlRow::read_one(int i, std::optional<std::int32_t>& out) const { return assign(optional_i32(i), out); }
VoidResult SqlRow::read_one(int i, std::uint32_t& out) const { return assign(u32(i), out); }
VoidResult SqlRow::read_one(int i, std::uint64_t& out) const { return assign(u64(i), out); }
VoidResult SqlRow::read_one(int i, bool& out) const { return assign(flag(i), out); }

// ---- SqlStatement ----

SqlStatement& SqlStatement::operator=(SqlStatement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    // The parked binding error moves with the handle; otherwise the new owner would run a
    // statement with a parameter missing.
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

SqlStatement::~SqlStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Captured at once, since the next bind can overwrite the connection's error state; only the first
// failure is kept.
void SqlStatement::note_bind_result(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite_error(sqlite3_db_handle(stmt_), rc);
}

SqlStatement& SqlStatement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL instead of the empty text.
  const char* p = text.data() != nullptr ? text.data() : "";
  note_bind_result(sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

SqlStatement& SqlStatement::bind(int index, std::nullopt_t) {
  note_bind_result(sqlite3_bind_null(stmt_, index));
  return *this;
}

SqlStatement& SqlStatement::bind(int index, double value) {
  note_bind_result(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

SqlStatement& SqlStatement::bind_int64(int index, std::int64_t value) {
  note_bind_result(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
  return *this;
}

SqlStatement& SqlStatement::bind_out_of_range(int index, std::uint64_t value) {
  if (!bind_error_) {
    bind_error_ = conversion_error(fmt::format("Integer {} of parameter {} is out of range for SQLite", value, index));
  }
  return *this;
}

// SQLite reports the largest parameter index, so a statement using ?1 twice needs one value.
// Without this check a missing value would silently run as NULL.
void SqlStatement::check_parameter_count(int given) {
  const int needed = sqlite3_bind_parameter_count(stmt_);
  if (given != needed && !bind_error_) {
    bind_error_ =
        conversion_error(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, needed));
  }
}

Result<bool> SqlStatement::step() {
  // A parked error stops the statement before it runs, and keeps doing so until clear_bindings().
  if (bind_error_) return fail(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

Result<std::int64_t> SqlStatement::execute() {
  for (;;) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  // SQLite counts the rows of the connection's latest INSERT, UPDATE or DELETE, so after another
  // kind of statement this number is left over from earlier work.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

// Needed before rebinding a statement that has been stepped, as SQLite refuses binds on a running
// one. The ignored return code only repeats the last step's failure.
void SqlStatement::reset() { sqlite3_reset(stmt_); }

// Parameters become NULL again, and dropping the parked error lets the statement run.
void SqlStatement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

// Stops on the first row without resetting, so the read stays open until the statement is reset or
// finalized.
Result<bool> SqlStatement::exists() { return step(); }

// ---- SqlConnection ----

SqlConnection& SqlConnection::operator=(SqlConnection&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

SqlConnection::~SqlConnection() {
  // With statements still alive, sqlite3_close_v2 defers the real close until the last one is
  // finalized, so either may be destroyed first.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<SqlConnection> SqlConnection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Built before the close because the message lives in the handle, which SQLite usually
    // supplies even when opening fails.
    CoreError e = sqlite_error(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return SqlConnection(db);
}

// Stops at the first failing statement; outside a transaction, the ones before it stay applied.
VoidResult SqlConnection::execute_batch(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Result<SqlStatement> SqlConnection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  // Owned from here on, so the refusals below also finalize it.
  SqlStatement s(stmt);
  // Empty or comment-only SQL compiles without error to a null statement.
  if (stmt == nullptr) return fail(conversion_error("no SQL statement to prepare"));
  // The tail starts after the first statement: "SELECT 1; ;" passes, while "SELECT 1; SELECT 2" is
  // refused, as is a comment after the semicolon.
  if (tail != nullptr &&
      !only_blank(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
    return fail(conversion_error("Multiple statements provided"));
  }
  return s;
}

bool SqlConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void SqlConnection::rollback_if_open() {
  // SQLite ends the transaction itself on some errors, such as a full disk, and a ROLLBACK would
  // then fail.
  if (in_transaction()) (void)execute_batch("ROLLBACK");
}

std::int64_t SqlConnection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Meaningful only directly after a failed call, as later calls on the connection can replace the
// error.
CoreError SqlConnection::last_error() const { return sqlite_error(db_, sqlite3_errcode(db_)); }

}  // namespace vantorile::core
