#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "mail/send_as/cache/cache.h"
#include "mail/send_as/gmail_listing.h"
#include "platform/change_events.h"

namespace brimlet::mail::send_as::cache::gmail {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::send_as::cache";
}  // namespace

asio::awaitable<DbResult<std::vector<CachedSendAs>>> read_rows(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT email, display_name, is_primary, is_default, verification_status, signature FROM gmail_send_as "
      "WHERE account_id = ? ORDER BY position");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id);
  std::vector<CachedSendAs> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    out.push_back(CachedSendAs{stmt->column_text(0), stmt->column_text(1), stmt->column_int(2) != 0,
                               stmt->column_int(3) != 0, stmt->column_optional_text(4), stmt->column_text(5)});
  }
  co_return out;
}

asio::awaitable<DbResult<bool>> replace(db::pool::PoolHandle pool, std::string account_id,
                                        std::vector<CachedSendAs> rows, std::int64_t at) {
  auto fetched = co_await is_fetched(pool, account_id, "gmail");
  if (!fetched) co_return std::unexpected(fetched.error());
  auto before = co_await read_rows(pool, account_id);
  if (!before) co_return std::unexpected(before.error());
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto cleared = db::execute(tx->conn(), "DELETE FROM gmail_send_as WHERE account_id = ?", account_id);
  if (!cleared) co_return std::unexpected(cleared.error().text());
  std::int64_t position = 0;
  for (const auto& r : rows) {
    auto stmt = tx->conn().prepare(
        "INSERT INTO gmail_send_as (account_id, email, display_name, is_primary, is_default, verification_status, "
        "signature, position) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind(1, account_id).bind(2, r.email).bind(3, r.display_name).bind(4, r.is_primary).bind(5, r.is_default);
    stmt->bind(6, r.verification_status).bind(7, r.signature).bind(8, position++);
    auto done = stmt->run();
    if (!done) co_return std::unexpected(done.error().text());
  }
  auto marked = mark_fetched(tx->conn(), account_id, "gmail", at);
  if (!marked) co_return std::unexpected(marked.error().text());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return !*fetched || *before != rows;
}

asio::awaitable<std::expected<GmailSendAsListResult, brimlet::gmail::GmailError>> refresh(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id) {
  auto listed = co_await gmail_listing::list_send_as_with_retry(pool, account_id);
  if (!listed) {
    logging::warn(kTarget, "[send_as] refresh 실패 source=gmail account={}: {}", account_id, listed.error().display());
    co_return std::unexpected(listed.error());
  }
  auto rows = service::to_cached(*listed);
  const auto count = rows.size();
  auto changed = co_await replace(pool, account_id, rows, now_ms());
  if (!changed) {
    logging::warn(kTarget, "[send_as] refresh 저장 실패 source=gmail account={} rows={} — 캐시 유지: {}", account_id,
                  count, changed.error());
  } else {
    logging::info(kTarget, "[send_as] refresh source=gmail account={} rows={} changed={}", account_id, count, *changed);
    if (*changed && app) platform::emit_scoped_on_handle_with(*app, "send_as", account_id, nlohmann::ordered_json());
  }
  co_return GmailSendAsListResult{service::filter_sendable(rows)};
}

asio::awaitable<DbResult<std::optional<GmailSendAsListResult>>> read_sendable(db::pool::PoolHandle pool,
                                                                             std::string account_id) {
  auto fetched = co_await is_fetched(pool, account_id, "gmail");
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!*fetched) co_return std::optional<GmailSendAsListResult>{};
  auto rows = co_await read_rows(pool, account_id);
  if (!rows) co_return std::unexpected(rows.error());
  co_return std::optional<GmailSendAsListResult>{GmailSendAsListResult{service::filter_sendable(*rows)}};
}

}  // namespace brimlet::mail::send_as::cache::gmail
