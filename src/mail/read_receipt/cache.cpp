#include "mail/read_receipt/cache.h"

#include <chrono>

namespace brimlet::mail::read_receipt::cache {

std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

asio::awaitable<db::DbResult<void>> delete_cached_status(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto done = db::execute(conn->get(), "DELETE FROM read_receipt_status_cache WHERE account_id = ? AND message_id = ?",
                          account_id, message_id);
  if (!done) co_return std::unexpected(done.error());
  co_return db::DbResult<void>{};
}

asio::awaitable<db::DbResult<std::optional<models::SendStatusResponse>>> get_cached_status(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id, std::int64_t now) {
  std::optional<std::pair<std::string, std::int64_t>> row;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error());
    auto stmt = conn->get().prepare(
        "SELECT payload, cached_at FROM read_receipt_status_cache WHERE account_id = ? AND message_id = ?");
    if (!stmt) co_return std::unexpected(stmt.error());
    stmt->bind_all(account_id, message_id);
    auto step = stmt->step();
    if (!step) co_return std::unexpected(step.error());
    if (*step) row.emplace(stmt->column_text(0), stmt->column_int(1));
  }
  if (!row) co_return std::optional<models::SendStatusResponse>{};
  std::optional<models::SendStatusResponse> hit;
  if (is_fresh(row->second, now)) {
    auto record = models::read_send_status_response_text(row->first);
    if (record) hit = std::move(*record);
  }
  if (hit) co_return hit;
  auto dropped = co_await delete_cached_status(pool, account_id, message_id);
  if (!dropped) co_return std::unexpected(dropped.error());
  co_return std::optional<models::SendStatusResponse>{};
}

asio::awaitable<db::DbResult<void>> put_cached_status(db::pool::PoolHandle pool, std::string account_id,
                                                      std::string message_id, std::string payload,
                                                      std::int64_t cached_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto done = db::execute(conn->get(),
                          "INSERT INTO read_receipt_status_cache (account_id, message_id, payload, cached_at) VALUES "
                          "(?, ?, ?, ?) ON CONFLICT(account_id, message_id) DO UPDATE SET payload = excluded.payload, "
                          "cached_at = excluded.cached_at",
                          account_id, message_id, payload, cached_at);
  if (!done) co_return std::unexpected(done.error());
  co_return db::DbResult<void>{};
}

asio::awaitable<db::DbResult<std::optional<CachedReport>>> get_cached_report(db::pool::PoolHandle pool,
                                                                             std::string receipt_id, std::int64_t now) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto stmt =
      conn->get().prepare("SELECT first_reported_at, cached_at FROM read_receipt_report_cache WHERE receipt_id = ?");
  if (!stmt) co_return std::unexpected(stmt.error());
  stmt->bind_all(receipt_id);
  auto step = stmt->step();
  if (!step) co_return std::unexpected(step.error());
  if (!*step) co_return std::optional<CachedReport>{};
  CachedReport report{stmt->column_optional_text(0)};
  const std::int64_t cached_at = stmt->column_int(1);
  if (is_fresh(cached_at, now)) co_return std::optional<CachedReport>(std::move(report));
  auto done = db::execute(conn->get(), "DELETE FROM read_receipt_report_cache WHERE receipt_id = ?", receipt_id);
  if (!done) co_return std::unexpected(done.error());
  co_return std::optional<CachedReport>{};
}

asio::awaitable<db::DbResult<void>> put_cached_report(db::pool::PoolHandle pool, std::string receipt_id,
                                                      std::optional<std::string> first_reported_at,
                                                      std::int64_t cached_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto done = db::execute(conn->get(),
                          "INSERT INTO read_receipt_report_cache (receipt_id, first_reported_at, cached_at) VALUES "
                          "(?, ?, ?) ON CONFLICT(receipt_id) DO UPDATE SET first_reported_at = "
                          "excluded.first_reported_at, cached_at = excluded.cached_at",
                          receipt_id, first_reported_at, cached_at);
  if (!done) co_return std::unexpected(done.error());
  co_return db::DbResult<void>{};
}

}  // namespace brimlet::mail::read_receipt::cache
