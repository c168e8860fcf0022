#include "ou_calendar/storage.h"

#include "db/sqlite.h"

namespace brimlet::ou_calendar::storage {

namespace {

error::IpcError ou_db_error(const db::DbError& e) { return error::IpcError::from_database_failure(e.text()); }

}  // namespace

asio::awaitable<Result<std::optional<SyncRow>>> read_sync(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(ou_db_error(conn.error()));
  auto stmt = conn->get().prepare("SELECT etag, synced_at FROM ou_calendar_sync WHERE account_id = ?");
  if (!stmt) co_return std::unexpected(ou_db_error(stmt.error()));
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(ou_db_error(row.error()));
  if (!*row) co_return std::optional<SyncRow>{};
  co_return std::optional<SyncRow>(SyncRow{stmt->column_optional_text(0), stmt->column_optional_text(1)});
}

asio::awaitable<Result<void>> write_sync(db::pool::PoolHandle pool, std::string account_id, std::string synced_at,
                                         std::optional<std::string> etag) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(ou_db_error(conn.error()));
  auto done = db::execute(conn->get(),
                          "INSERT INTO ou_calendar_sync (account_id, etag, synced_at) VALUES (?, ?, ?) ON "
                          "CONFLICT(account_id) DO UPDATE SET etag = excluded.etag, synced_at = excluded.synced_at",
                          account_id, etag, synced_at);
  if (!done) co_return std::unexpected(ou_db_error(done.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> touch_sync(db::pool::PoolHandle pool, std::string account_id, std::string synced_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(ou_db_error(conn.error()));
  auto done = db::execute(conn->get(), "UPDATE ou_calendar_sync SET synced_at = ? WHERE account_id = ?", synced_at,
                          account_id);
  if (!done) co_return std::unexpected(ou_db_error(done.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> upsert_ous(db::pool::PoolHandle pool, std::string account_id,
                                         std::vector<models::OuListItem> items) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(ou_db_error(tx.error()));
  auto deleted = db::execute(tx->conn(), "DELETE FROM ou_calendar_ous WHERE account_id = ?", account_id);
  if (!deleted) co_return std::unexpected(ou_db_error(deleted.error()));
  for (const auto& item : items) {
    auto inserted = db::execute(tx->conn(), db::Cached{"INSERT INTO ou_calendar_ous (account_id, ou, ou_name) VALUES (?, ?, ?)"},
                                account_id, item.ou, item.ou_name);
    if (!inserted) co_return std::unexpected(ou_db_error(inserted.error()));
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(ou_db_error(committed.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<models::OuListItem>>> read_ous(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(ou_db_error(conn.error()));
  auto stmt = conn->get().prepare("SELECT ou, ou_name FROM ou_calendar_ous WHERE account_id = ? ORDER BY ou_name");
  if (!stmt) co_return std::unexpected(ou_db_error(stmt.error()));
  stmt->bind(1, account_id);
  std::vector<models::OuListItem> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(ou_db_error(row.error()));
    if (!*row) break;
    out.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
  co_return out;
}

}  // namespace brimlet::ou_calendar::storage
