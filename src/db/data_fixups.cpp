/*
 * Keeps the list of finished repairs in the _data_fixups table, taking a pool connection for each
 * call and handing any failure back to the caller. ensure_table must succeed first, because the
 * other two use the table without creating it.
 */
#include "db/data_fixups.h"

namespace brimlet::db::data_fixups {

asio::awaitable<DbResult<void>> ensure_table(pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto done = execute(conn->get(),
                      "CREATE TABLE IF NOT EXISTS _data_fixups (name TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT "
                      "(datetime('now')))");
  if (!done) co_return std::unexpected(done.error());
  co_return DbResult<void>{};
}

asio::awaitable<DbResult<bool>> is_applied(pool::PoolHandle pool, std::string name) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  // COUNT gives a row even for an unknown name, so absence reads as false.
  co_return query_bool(conn->get(), "SELECT COUNT(*) > 0 FROM _data_fixups WHERE name = ?", name);
}

asio::awaitable<DbResult<void>> record(pool::PoolHandle pool, std::string name) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  // Recording a name twice succeeds and keeps the first applied_at.
  auto done = execute(conn->get(), "INSERT OR IGNORE INTO _data_fixups (name) VALUES (?)", name);
  if (!done) co_return std::unexpected(done.error());
  co_return DbResult<void>{};
}

}  // namespace brimlet::db::data_fixups
