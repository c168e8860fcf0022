#pragma once
// A thin RAII layer over the SQLite C API: one owned connection, prepared statements with positional binding,
// and errors as values. Values always travel as bound parameters, never inside SQL text.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
class CachedStatement;
class StatementCache;

// SQL text whose prepared statement is kept by the connection and used again: for statements a path runs often,
// whose text is fixed (never text that varies with the values).
struct Cached {
  std::string_view sql;
};

// A bindable value: null, integer, real, text or blob.
struct Null {};
struct Blob {
  std::string_view bytes;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) noexcept : handle_(handle) {}
  Connection(Connection&& other) noexcept : handle_(other.handle_), cache_(std::move(other.cache_)) {
    other.handle_ = nullptr;
  }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens a file (read-write-create or read-only) or ":memory:".
  static DbResult<Connection> open(const std::string& path, bool read_only, bool create);
  // Hands SQLCipher the raw key in its blob-literal form; the literal buffer is wiped afterwards.
  DbResult<void> apply_raw_key(std::string_view key_hex);

  DbResult<Statement> prepare(std::string_view sql);
  // The connection's own statement for this text, reset and unbound; handed back to the connection when dropped.
  // Two users of one text at once get two statements.
  DbResult<CachedStatement> prepare(Cached sql);
  // At most this many idle statements are kept; the least recently used go first.
  void set_statement_cache_capacity(std::size_t capacity);
  std::size_t cached_statements() const noexcept;
  // Resets every statement of the connection that is still part-way through its rows, so that none keeps a read
  // snapshot (or a half-run write) for the next user; returns how many were.
  int reset_busy_statements() noexcept;
  // Runs one or more statements without parameters.
  DbResult<void> exec(std::string_view sql);
  bool in_transaction() const noexcept;
  std::int64_t changes() const noexcept;
  sqlite3* raw() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  DbError last_error(int rc) const;

 private:
  void close() noexcept;
  sqlite3* handle_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // made on first use; finalised before the handle is closed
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
  // The kind of value the column holds in this row, SQLite's own codes: one look where is_null and is_integer
  // each take one (a serialised connection locks for every look).
  enum class Kind { integer = 1, real = 2, text = 3, blob = 4, null = 5 };
  Kind column_kind(int column) const;
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  // The same text borrowed from SQLite: valid until the next step, reset or read of this column as another kind.
  std::string_view column_text_view(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int(int column) const;
  int column_count() const;
  // Result column name, for mappers that read rows by name; and whether a value reads as an integer.
  std::string column_name(int column) const;
  // The same name borrowed from SQLite: valid while the statement is neither finalised nor prepared again.
  std::string_view column_name_view(int column) const;
  bool is_integer(int column) const;

 private:
  friend class CachedStatement;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int bind_rc_ = 0;  // the first failed bind, reported by the next step
};

// A statement lent by its connection's cache: dropping it resets the statement, clears its bindings and hands it
// back (or finalises it when the connection has closed meanwhile).
class CachedStatement : public Statement {
 public:
  struct Entry;
  CachedStatement() = default;
  CachedStatement(Statement stmt, std::shared_ptr<StatementCache> cache, Entry* entry) noexcept
      : Statement(std::move(stmt)), cache_(std::move(cache)), entry_(entry) {}
  CachedStatement(CachedStatement&& other) noexcept
      : Statement(std::move(other)), cache_(std::move(other.cache_)), entry_(std::exchange(other.entry_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&& other) noexcept;
  ~CachedStatement();

 private:
  void hand_back() noexcept;
  std::shared_ptr<StatementCache> cache_;
  Entry* entry_ = nullptr;  // its place in the cache; none for a second user of the same text
};

// Shorthands for one-off statements; with the text given as `Cached{...}` the connection keeps the statement.
template <typename Sql, typename... Args>
DbResult<std::int64_t> execute(Connection& conn, const Sql& sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  return stmt->run();
}

template <typename Sql, typename... Args>
DbResult<std::optional<std::int64_t>> query_int(Connection& conn, const Sql& sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{stmt->column_int(0)};
}

template <typename Sql, typename... Args>
DbResult<bool> query_bool(Connection& conn, const Sql& sql, const Args&... args) {
  auto value = query_int(conn, sql, args...);
  if (!value) return std::unexpected(value.error());
  return value->value_or(0) != 0;
}

// Every row's first column as text.
template <typename Sql, typename... Args>
DbResult<std::vector<std::string>> query_texts(Connection& conn, const Sql& sql, const Args&... args) {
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
