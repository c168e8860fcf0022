#include <chrono>

#include "mail/send_as/cache/cache.h"

namespace brimlet::mail::send_as::cache {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<DbResult<bool>> is_fetched(db::pool::PoolHandle pool, std::string account_id, std::string source) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto found = db::query_bool(conn->get(),
                              "SELECT COUNT(*) > 0 FROM send_as_fetch_state WHERE account_id = ? AND source = ?",
                              account_id, source);
  if (!found) co_return std::unexpected(found.error().text());
  co_return *found;
}

db::DbResult<std::int64_t> mark_fetched(db::Connection& tx, const std::string& account_id, const std::string& source,
                                        std::int64_t at) {
  return db::execute(tx,
                     "INSERT INTO send_as_fetch_state (account_id, source, fetched_at) VALUES (?, ?, ?) "
                     "ON CONFLICT(account_id, source) DO UPDATE SET fetched_at = excluded.fetched_at",
                     account_id, source, at);
}

}  // namespace brimlet::mail::send_as::cache
