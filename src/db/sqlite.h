#pragma once
// A thin RAII layer over the SQLite C API: one owned connection, prepared statements with positional binding,
// and errors as values. Values always travel as bound parameters, never inside SQL text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brimlet::db {

struct DbError {
  enum class Kind { sqlite, io, pool_timed_out, pool_closed, other };
  Kind kind = Kind::other;
  int code = 0;           // SQLite primary result code (kind sqlite); the errno (kind io)
  std::string message;    // the library's own text
  std::string io_kind;    // the I/O error kind's name (kind io)
  int extended_code = 0;  // SQLite extended result code where the connection could tell it (kind sqlite)

  static DbError from_sqlite(int code, std::string message);
  static DbError io(int err);
  static DbError timed_out();
  static DbError closed();
  std::string text() const;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

class Statement;

// A bindable value: null, integer, real, text or blob.
struct Null {};
struct Blob {
  std::string_view bytes;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) noexcept : handle_(handle) {}
  Connection(Connection&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens a file (read-write-create or read-only) or ":memory:".
  static DbResult<Connection> open(const std::string& path, bool read_only, bool create);
  // Hands SQLCipher the raw key in its blob-literal form; the literal buffer is wiped afterwards.
  DbResult<void> apply_raw_key(std::string_view key_hex);

  DbResult<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  DbResult<void> exec(std::string_view sql);
  bool in_transaction() const noexcept;
  std::int64_t changes() const noexcept;
  sqlite3* raw() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  DbError last_error(int rc) const;

 private:
  sqlite3* handle_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) noexcept : stmt_(stmt), db_(db) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, Null);
  Statement& bind(int index, Blob value);
  Statement& bind(int index, const std::optional<std::string>& value);

  // Binds every argument in order from parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when done.
  DbResult<bool> step();
  // Steps to the end, returning the number of rows changed.
  DbResult<std::int64_t> run();
  DbResult<void> reset();

  bool is_null(int column) const;
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int(int column) const;
  int column_count() const;
  // Result column name, for mappers that read rows by name; and whether a value reads as an integer.
  std::string column_name(int column) const;
  bool is_integer(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int bind_rc_ = 0;  // the first failed bind, reported by the next step
};

// Shorthands for one-off statements.
template <typename... Args>
DbResult<std::int64_t> execute(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  return stmt->run();
}

template <typename... Args>
DbResult<std::optional<std::int64_t>> query_int(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{stmt->column_int(0)};
}

template <typename... Args>
DbResult<bool> query_bool(Connection& conn, std::string_view sql, const Args&... args) {
  auto value = query_int(conn, sql, args...);
  if (!value) return std::unexpected(value.error());
  return value->value_or(0) != 0;
}

// Every row's first column as text.
template <typename... Args>
DbResult<std::vector<std::string>> query_texts(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

// Owned files of the database are created private to the user.
void restrict_file_mode(const std::string& path) noexcept;

}  // namespace brimlet::db
