/*
 * Reads one batch of a folder's sweep targets with a single query on a pooled connection. The
 * first failure to acquire, prepare or step ends the call with its error text, and rows collected
 * so far are dropped.
 */
#include "mail/storage/preview_sweep.h"

#include <fmt/format.h>

#include "db/sqlite.h"

namespace brimlet::mail::storage {

asio::awaitable<std::expected<std::vector<PreviewSweepTarget>, std::string>> list_preview_sweep_targets(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::int64_t limit) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // The predicate goes in as literal SQL; the `m` and `mb` aliases here must stay because its
  // terms name them.
  auto stmt = (*conn)->prepare(fmt::format(
      "SELECT m.id AS id, mb.uid AS uid FROM messages m JOIN message_bridge mb ON mb.message_id = m.id WHERE "
      "m.account_id = ? AND mb.folder_id = ? AND {} ORDER BY m.date DESC LIMIT ?",
      DERIVED_SWEEP_PREDICATE));
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id, folder_id, limit);
  std::vector<PreviewSweepTarget> out;
  while (true) {
    auto step = stmt->step();
    if (!step) co_return std::unexpected(step.error().text());
    if (!*step) break;
    out.push_back(PreviewSweepTarget{stmt->column_text(0), stmt->column_int(1)});
  }
  co_return out;
}

}  // namespace brimlet::mail::storage
