/*
 * Wraps SQLite connections and statements in owning types and turns result codes into DbError
 * values. A Connection hands out plain statements, finalised when dropped, or cached ones, which
 * go back to its StatementCache. Binds can be chained unchecked, because a Statement keeps the
 * first bind failure and step reports it. Full disks and writes that committed by themselves are
 * passed on to write_health. On an encrypted database the key has to be applied right after
 * opening, before anything reads the file.
 */
#include "db/sqlite.h"

#include "db/cipher_provider.h"
#include "db/statement_cache.h"
#include "db/write_health.h"

#include <sqlite3.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace brimlet::db {

// Splits the result code: the low byte is the primary code, the whole value stays as the extended
// one. SQLITE_BUSY_SNAPSHOT, 517, gives code 5 (SQLITE_BUSY) and extended code 517.
DbError DbError::from_sqlite(int code, std::string message) {
  return DbError{Kind::sqlite, code & 0xff, std::move(message), {}, code};
}

// The raw errno stays in code, so EACCES and EPERM can still be told apart although they share one
// io_kind.
DbError DbError::io(int err) {
  DbError e{Kind::io, err, std::generic_category().message(err), {}};
  switch (err) {
    case ENOENT: e.io_kind = "NotFound"; break;
    case EACCES:
    case EPERM: e.io_kind = "PermissionDenied"; break;
    case EEXIST: e.io_kind = "AlreadyExists"; break;
    case ENOSPC: e.io_kind = "StorageFull"; break;
    case ENOTDIR: e.io_kind = "NotADirectory"; break;
    case EISDIR: e.io_kind = "IsADirectory"; break;
    case EROFS: e.io_kind = "ReadOnlyFilesystem"; break;
    case EINTR: e.io_kind = "Interrupted"; break;
    default: e.io_kind = "Other"; break;
  }
  return e;
}

DbError DbError::timed_out() {
  return DbError{Kind::pool_timed_out, 0, "pool timed out while waiting for an open connection", {}};
}

DbError DbError::closed() { return DbError{Kind::pool_closed, 0, "attempted to acquire a connection on a closed pool", {}}; }

std::string DbError::text() const {
  switch (kind) {
    case Kind::sqlite: return "error returned from database: (code: " + std::to_string(code) + ") " + message;
    case Kind::io: return "error communicating with database: " + message;
    default: return message;
  }
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-assignment would close the very handle it is about to keep.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    cache_ = std::move(other.cache_);
    other.handle_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // The kept statements go first: a connection closed with statements left open lingers until they are finalised.
  // Statements still lent finalise as they are dropped, and the handle closes with the last of them.
  if (cache_) cache_->close();
  cache_.reset();
  if (handle_) sqlite3_close_v2(handle_);
  // Cleared so that a second close, such as the destructor's after an explicit one, does nothing.
  handle_ = nullptr;
}

DbResult<Connection> Connection::open(const std::string& path, bool read_only, bool create) {
  sqlite3* handle = nullptr;
  // Serialised mode: SQLite takes a mutex around each call, so a connection may move between
  // threads.
  int flags = SQLITE_OPEN_FULLMUTEX;
  flags |= read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite does not accept the create flag together with read-only, so create has no effect there.
  if (create && !read_only) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // SQLite usually returns a handle even when opening fails, and it must still be closed. Wrapping
  // it before rc is tested leaves that to the destructor, which runs after the message has been
  // copied.
  Connection conn(handle);
  if (rc != SQLITE_OK) {
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    return std::unexpected(DbError::from_sqlite(rc, msg));
  }
  // Calls then return primary codes; the extended code is fetched separately where an error is
  // built.
  sqlite3_extended_result_codes(handle, 0);
  return conn;
}

DbResult<void> Connection::apply_raw_key(std::string_view key_hex) {
  // Codecs take the provider that is the default when they are keyed.
  (void)cipher_provider::install();
  // SQLCipher takes a key of the form x'<64 hex digits>' as the raw key, skipping its own passphrase derivation.
  std::string literal;
  // The three extra bytes are the x and the two quotes: 64 digits make 67 bytes. Reserving them up
  // front keeps the appends from reallocating and leaving a copy of the key in freed memory.
  literal.reserve(key_hex.size() + 3);
  literal.append("x'").append(key_hex).append("'");
  // Setting the key does not test it: a wrong one shows only at the first read of the database,
  // typically as SQLITE_NOTADB.
  int rc = sqlite3_key_v2(handle_, "main", literal.data(), static_cast<int>(literal.size()));
  // Wiped before rc is looked at, so the failing path clears the key text too.
  OPENSSL_cleanse(literal.data(), literal.size());
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

// Compiles the first statement in sql and ignores what follows it. The length is passed along, so
// the view need not be null-terminated.
DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return Statement(stmt, handle_);
}

DbResult<CachedStatement> Connection::prepare(Cached sql) {
  if (!cache_) cache_ = std::make_shared<StatementCache>(handle_);
  return cache_->lend(sql.sql);
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
  if (!cache_) cache_ = std::make_shared<StatementCache>(handle_);
  cache_->set_capacity(capacity);
}

std::size_t Connection::cached_statements() const noexcept { return cache_ ? cache_->idle() : 0; }

// Resets the connection's statements that were stepped but not run to their end, since such a
// statement can keep a read transaction open. Resetting does not take a statement off SQLite's
// list, so the walk can go on from it.
int Connection::reset_busy_statements() noexcept {
  int reset = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle_, nullptr); stmt; stmt = sqlite3_next_stmt(handle_, stmt)) {
    if (sqlite3_stmt_busy(stmt)) {
      sqlite3_reset(stmt);
      ++reset;
    }
  }
  return reset;
}

DbResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a null-terminated string, which a view does not promise. Unlike prepare, it
  // runs each statement in the text.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    // SQLite allocated the message, so SQLite has to free it, after msg has taken its copy.
    sqlite3_free(err);
    auto error = DbError::from_sqlite(rc, msg);
    error.extended_code = sqlite3_extended_errcode(handle_);
    if ((rc & 0xff) == SQLITE_FULL) write_health::note_full(error.text());
    return std::unexpected(std::move(error));
  }
  return {};
}

// Autocommit is off from BEGIN until the COMMIT or ROLLBACK.
bool Connection::in_transaction() const noexcept { return handle_ && sqlite3_get_autocommit(handle_) == 0; }

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(handle_); }

// To be called straight after the failing call: the next call on the handle may overwrite the
// message and the extended code.
DbError Connection::last_error(int rc) const {
  auto error = DbError::from_sqlite(rc, handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc));
  if (handle_) error.extended_code = sqlite3_extended_errcode(handle_);
  return error;
}

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_), bind_rc_(other.bind_rc_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    bind_rc_ = other.bind_rc_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
// The first failure stays and later successes do not clear it. Binding index 3 of a statement with
// two parameters leaves SQLITE_RANGE in the slot, however many good binds follow.
void keep_first(int& slot, int rc) {
  if (slot == SQLITE_OK && rc != SQLITE_OK) slot = rc;
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
  keep_first(bind_rc_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  keep_first(bind_rc_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view may end before step runs. A
  // view whose data pointer is null binds NULL, not empty text.
  keep_first(bind_rc_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, Null) {
  keep_first(bind_rc_, sqlite3_bind_null(stmt_, index));
  return *this;
}
Statement& Statement::bind(int index, Blob value) {
  keep_first(bind_rc_, sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, Null{});
}

// True means a row is ready to read, false that the statement has finished. A bind that failed
// earlier is returned here before anything runs, so no statement executes with a value missing.
DbResult<bool> Statement::step() {
  if (bind_rc_ != SQLITE_OK) return std::unexpected(DbError::from_sqlite(bind_rc_, sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // Inside an open transaction a finished write is not noted, as it may still be rolled back.
  if (rc == SQLITE_DONE) {
    // A write that committed by itself reached the disk.
    if (!sqlite3_stmt_readonly(stmt_) && sqlite3_get_autocommit(db_)) write_health::note_written();
    return false;
  }
  auto error = DbError::from_sqlite(rc, sqlite3_errmsg(db_));
  error.extended_code = sqlite3_extended_errcode(db_);
  if ((rc & 0xff) == SQLITE_FULL) write_health::note_full(error.text());
  return std::unexpected(std::move(error));
}

// Steps to the end, discarding rows. The count is that of the connection's latest INSERT, UPDATE
// or DELETE, so after any other statement it still tells of an earlier one.
DbResult<std::int64_t> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

DbResult<void> Statement::reset() {
  // The result is dropped because sqlite3_reset only repeats the error of the last step, which
  // step has already returned. Bindings survive a reset and are cleared separately, and the kept
  // bind error goes with them.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
  return {};
}

CachedStatement& CachedStatement::operator=(CachedStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back first, while cache_ and entry_ still belong to it. That
    // leaves stmt_ null, so the base assignment has nothing to finalise.
    hand_back();
    Statement::operator=(std::move(other));
    cache_ = std::move(other.cache_);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

CachedStatement::~CachedStatement() { hand_back(); }

void CachedStatement::hand_back() noexcept {
  // stmt_ is emptied as it is handed over; otherwise the base destructor would finalise a
  // statement the cache now holds. With cache_ empty, after a move or an earlier hand-back,
  // nothing is returned.
  if (cache_) cache_->take_back(entry_, std::exchange(stmt_, nullptr));
  cache_.reset();
  entry_ = nullptr;
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
Statement::Kind Statement::column_kind(int column) const {
  // The cast needs Kind to number its values as SQLite does; this pins SQLite's side of that
  // agreement.
  static_assert(SQLITE_INTEGER == 1 && SQLITE_FLOAT == 2 && SQLITE_TEXT == 3 && SQLITE_BLOB == 4 && SQLITE_NULL == 5);
  return static_cast<Kind>(sqlite3_column_type(stmt_, column));
}
std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::column_text(int column) const {
  // Text before length: this call may convert the value to UTF-8, and the byte count must be that
  // of the converted text. Taking the length from SQLite also keeps embedded null characters. NULL
  // reads as an empty string; column_optional_text tells the two apart.
  auto text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
// Points into SQLite's own memory: it holds only until the statement is stepped, reset or
// finalised, or the column is read as another type.
std::string_view Statement::column_text_view(int column) const {
  auto text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}
std::optional<std::int64_t> Statement::column_optional_int(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int(column);
}
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string(name) : std::string();
}
// The view lasts until the statement is finalised or prepared anew, or until this column's name is
// asked for again.
std::string_view Statement::column_name_view(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}
bool Statement::is_integer(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }

// chmod creates nothing, so the file has to exist before this can limit it to its owner.
void restrict_file_mode(const std::string& path) noexcept { ::chmod(path.c_str(), 0600); }

}  // namespace brimlet::db
