/*
 * Keeps, in the unlisted_writes column of each collection row, how many of the program's own
 * writes a pull has not yet accounted for. note finds the rows by comparing decoded paths and adds
 * one to each; unlisted reads the count before a pull, and settle takes that same number away
 * afterwards. note uses the pool set by keep_in, while the other two work on the pool they are
 * given. Failures are logged or returned as no value, so counting does not stop the write or the
 * pull.
 */
#include "caldav/collection_writes.h"

#include <mutex>
#include <vector>

#include "ascii/ascii.h"
#include "caldav/client/urls.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::caldav::collection_writes {
namespace {

constexpr std::string_view kLog = "brimlet_desktop_lib::caldav::collection_writes";

struct Kept {
  std::mutex mutex;
  db::pool::PoolHandle store;
};
Kept& kept() {
  // Allocated once and never freed, so the slot stays usable while other statics are destroyed at
  // exit.
  static auto* slot = new Kept;
  return *slot;
}

db::pool::PoolHandle store() {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  // Returns a copy taken under the lock; note goes on with its own handle even if keep_in replaces
  // the stored one meanwhile.
  return k.store;
}

// Fixed table names only: nothing from outside reaches the statement text.
const char* table_of(sync_tokens::Store store) {
  return store == sync_tokens::Store::Calendars ? "calendars" : "address_books";
}

// The decoded path of the collection a member's address is directly in ("" when it names none).
std::string parent_of(std::string_view url) {
  const auto query = url.find_first_of("?#");
  auto path = client::decoded_path(url.substr(0, query));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  path.resize(slash);
  return path;
}

}  // namespace

void keep_in(db::pool::PoolHandle pool) {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  k.store = std::move(pool);
}

bool is_write(std::string_view method) {
  return ascii::ieq(method, "PUT") || ascii::ieq(method, "DELETE") || ascii::ieq(method, "MOVE");
}

// The URL is taken by value because the coroutine still needs it after it has been suspended.
asio::awaitable<void> note(std::string url) {
  auto pool = store();
  if (!pool) co_return;
  const auto collection = parent_of(url);
  if (collection.empty()) co_return;
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kLog, "[DAV] 쓰기 기록 실패 url={} err={}", url, conn.error().text());
    co_return;
  }
  // The rows name their collection as the server wrote it (absolute or a path, escaped or not); the tables are small.
  for (const auto store : {sync_tokens::Store::Calendars, sync_tokens::Store::AddressBooks}) {
    const std::string table = table_of(store);
    auto stmt = conn->get().prepare("SELECT id, url FROM " + table);
    if (!stmt) {
      logging::warn(kLog, "[DAV] 쓰기 기록 실패 url={} err={}", url, stmt.error().text());
      continue;
    }
    std::vector<std::string> ids;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      // Compared here and not in SQL, because both sides must be decoded first. Several rows can
      // match, one for each account that syncs the collection.
      if (client::decoded_path(stmt->column_text(1)) == collection) ids.push_back(stmt->column_text(0));
    }
    // Ends the read before the same table is updated.
    stmt = {};
    for (const auto& id : ids) {
      auto done = db::execute(conn->get(), "UPDATE " + table + " SET unlisted_writes = unlisted_writes + 1 WHERE id = ?", id);
      if (!done) logging::warn(kLog, "[DAV] 쓰기 기록 실패 id={} err={}", id, done.error().text());
    }
  }
}

asio::awaitable<std::optional<std::int64_t>> unlisted(db::pool::PoolHandle pool, sync_tokens::Collection collection) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto count = db::query_int(conn->get(), std::string("SELECT unlisted_writes FROM ") + table_of(collection.store) +
                                              " WHERE id = ?",
                             collection.id);
  if (!count) {
    logging::warn(kLog, "[DAV] 쓰기 기록 읽기 실패 id={} err={}", collection.id, count.error().text());
    co_return std::nullopt;
  }
  // No value from the query counts as no writes; only a failed read gives nullopt.
  co_return count->value_or(0);
}

// Subtracts what the pull saw instead of setting 0, so writes noted meanwhile still count: 3
// counted with 2 seen leaves 1. MAX keeps the count from going negative if it is settled twice.
asio::awaitable<void> settle(db::pool::PoolHandle pool, sync_tokens::Collection collection, std::int64_t seen) {
  if (seen <= 0) co_return;
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kLog, "[DAV] 쓰기 기록 정리 실패 id={} err={}", collection.id, conn.error().text());
    co_return;
  }
  // Left standing, the count only costs the next pull one listing more.
  auto done = db::execute(conn->get(),
                          std::string("UPDATE ") + table_of(collection.store) +
                              " SET unlisted_writes = MAX(unlisted_writes - ?, 0) WHERE id = ?",
                          seen, collection.id);
  if (!done) logging::warn(kLog, "[DAV] 쓰기 기록 정리 실패 id={} err={}", collection.id, done.error().text());
}

}  // namespace brimlet::caldav::collection_writes
