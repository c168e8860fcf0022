#pragma once
// The prepared statements one connection keeps for reuse, keyed by their SQL text. Preparing is a large part of a
// short read or write (parsing, name resolution, planning); a kept statement skips all of it. A statement is lent
// to one user at a time; dropped, it comes back reset with its bindings cleared, so nothing of one use (a row
// position, a read snapshot, a bound value) reaches the next. Statements prepared by sqlite3_prepare_v3 compile
// themselves again after a schema change (a migration, ATTACH, a TEMP table), so a kept one answers what a fresh
// one would.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sqlite.h"

namespace brimlet::db {

struct CachedStatement::Entry {
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
  std::uint64_t last_used = 0;
};

class StatementCache : public std::enable_shared_from_this<StatementCache> {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit StatementCache(sqlite3* db) noexcept : db_(db) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  DbResult<CachedStatement> lend(std::string_view sql);
  // Takes a lent statement back (reset and unbound); finalises it when it has no place or the cache is closed.
  void take_back(CachedStatement::Entry* entry, sqlite3_stmt* stmt) noexcept;
  // Finalises every idle statement; statements still lent are finalised as they come back.
  void close() noexcept;
  void set_capacity(std::size_t capacity);
  std::size_t idle() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void evict_over_capacity();  // with the lock held

  sqlite3* db_;
  mutable std::mutex mutex_;
  // Node-based: an entry's address stays put while others come and go, so a lent statement keeps its entry.
  std::unordered_map<std::string, CachedStatement::Entry, Hash, std::equal_to<>> entries_;
  std::size_t capacity_ = kDefaultCapacity;
  std::uint64_t clock_ = 0;
  bool closed_ = false;
};

}  // namespace brimlet::db
