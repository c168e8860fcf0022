#include "db/statement_cache.h"

namespace brimlet::db {

StatementCache::~StatementCache() {
  // Every lender holds the cache, so nothing is lent any more.
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
}

DbResult<CachedStatement> StatementCache::lend(std::string_view sql) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(DbError::from_sqlite(SQLITE_MISUSE, "statement cache of a closed connection"));
  auto it = entries_.find(sql);
  if (it != entries_.end() && !it->second.lent) {
    it->second.lent = true;
    return CachedStatement(Statement(it->second.stmt, db_), shared_from_this(), &it->second);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    auto error = DbError::from_sqlite(rc, sqlite3_errmsg(db_));
    error.extended_code = sqlite3_extended_errcode(db_);
    return std::unexpected(std::move(error));
  }
  // Text without a statement, and a second user of a text already lent: theirs alone, finalised when dropped.
  if (!stmt || it != entries_.end()) return CachedStatement(Statement(stmt, db_), shared_from_this(), nullptr);
  auto [placed, inserted] = entries_.emplace(std::string(sql), CachedStatement::Entry{stmt, true, ++clock_});
  (void)inserted;
  evict_over_capacity();
  return CachedStatement(Statement(stmt, db_), shared_from_this(), &placed->second);
}

void StatementCache::take_back(CachedStatement::Entry* entry, sqlite3_stmt* stmt) noexcept {
  if (!stmt) return;
  // Reset before anything else: a statement part-way through its rows holds a read snapshot (or a write) open.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  std::lock_guard lock(mutex_);
  if (!entry) {
    sqlite3_finalize(stmt);
    return;
  }
  if (closed_) {
    sqlite3_finalize(stmt);
    std::erase_if(entries_, [entry](const auto& e) { return &e.second == entry; });
    return;
  }
  entry->lent = false;
  entry->last_used = ++clock_;
  evict_over_capacity();
}

void StatementCache::close() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
  std::erase_if(entries_, [](const auto& e) {
    if (e.second.lent) return false;
    sqlite3_finalize(e.second.stmt);
    return true;
  });
}

void StatementCache::set_capacity(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  capacity_ = capacity;
  evict_over_capacity();
}

std::size_t StatementCache::idle() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [sql, entry] : entries_) n += entry.lent ? 0 : 1;
  return n;
}

void StatementCache::evict_over_capacity() {
  while (entries_.size() > capacity_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->second.lent && (oldest == entries_.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    }
    if (oldest == entries_.end()) return;  // all lent: they find their places again as they come back
    sqlite3_finalize(oldest->second.stmt);
    entries_.erase(oldest);
  }
}

}  // namespace brimlet::db
