/*
 * Selects work for the priority backfill and records its outcome in two separate calls. Selection
 * finds a folder first and then reads that folder's candidates over the same connection. Recording
 * writes priorities and probed marks in one transaction. A synced message with a UID remains a
 * candidate until it is reported as examined, so a caller that leaves it out will be offered it
 * again.
 */
#include "mail/storage/priority_backfill.h"

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "mail/storage/common.h"

namespace brimlet::mail::storage {
namespace {

// Shared by both selection queries, so the folder found by the first is judged by the same terms
// when the second lists its messages.
constexpr std::string_view kCandidate =
    "m.priority_probed = 0 AND m.sync_status = 'synced' AND mb.uid IS NOT NULL AND mb.uid > 0";
// Takes the folder before the UID, and refers to the outer table as `messages`, so the statement
// using it must not alias that table.
constexpr std::string_view kMembership =
    "EXISTS (SELECT 1 FROM message_bridge mb WHERE mb.folder_id = ? AND mb.uid = ? AND mb.message_id = messages.id)";

}  // namespace

asio::awaitable<std::expected<std::optional<PriorityBatch>, std::string>> next_priority_backfill_batch(
    db::pool::PoolHandle pool, std::string account_id, std::set<std::string> skip_folders, std::int64_t limit) {
  std::string skip_json;
  try {
    // The whole set travels as one JSON parameter that json_each unpacks, so the SQL is the same
    // for any number of folders; an empty set becomes "[]" and excludes nothing.
    skip_json = nlohmann::json(skip_folders).dump();
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // The newest candidate outside the skipped folders decides the folder. In SQLite, CROSS JOIN
  // also fixes the loop order, with messages as the outer table.
  auto folder = db::query_texts(conn->get(),
                                "SELECT mb.folder_id FROM messages m CROSS JOIN message_bridge mb ON mb.message_id = "
                                "m.id JOIN folders f ON f.id = mb.folder_id WHERE m.account_id = ? AND " +
                                    std::string(kCandidate) +
                                    " AND f.is_local = 0 AND mb.folder_id NOT IN (SELECT value FROM json_each(?)) "
                                    "ORDER BY m.date DESC LIMIT 1",
                                account_id, skip_json);
  if (!folder) co_return std::unexpected(folder.error().text());
  // Success without a value means that no candidate is left outside the skipped folders, as
  // distinct from an error.
  if (folder->empty()) co_return std::optional<PriorityBatch>();
  PriorityBatch batch{folder->front(), {}};
  auto stmt = conn->get().prepare(
      "SELECT m.id AS id, mb.uid AS uid FROM messages m CROSS JOIN message_bridge mb ON mb.message_id = m.id WHERE "
      "m.account_id = ? AND mb.folder_id = ? AND " + std::string(kCandidate) + " ORDER BY m.date DESC LIMIT ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id, batch.folder_id, limit);
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    batch.targets.emplace_back(stmt->column_text(0), stmt->column_int(1));
  }
  co_return std::optional<PriorityBatch>(std::move(batch));
}

asio::awaitable<std::expected<std::int64_t, std::string>> apply_priority_backfill(
    db::pool::PoolHandle pool, std::string folder_id, std::vector<PriorityUpdate> updates,
    std::vector<ExaminedEntry> examined) {
  // Nothing is written without examined entries, even if updates were passed.
  if (examined.empty()) co_return 0;
  const std::string now = now_text();
  auto background = co_await db::pool::begin_background_immediate(pool);
  if (!background) co_return std::unexpected(background.error().text());
  auto& conn = background->tx.conn();
  std::int64_t changed = 0;
  {
    // IS NOT compares NULL as a value: NULL to "high" counts as a change, while NULL to NULL
    // touches no row and leaves updated_at alone.
    auto stmt = conn.prepare("UPDATE messages SET priority = ?, updated_at = ? WHERE id = ? AND sync_status = 'synced' "
                             "AND priority IS NOT ? AND " + std::string(kMembership));
    if (!stmt) co_return std::unexpected(stmt.error().text());
    for (const auto& u : updates) {
      stmt->bind_all(u.priority, now, u.message_id, u.priority, folder_id, u.uid);
      auto n = stmt->run();
      if (!n) co_return std::unexpected(n.error().text());
      changed += *n;
      (void)stmt->reset();
    }
  }
  {
    // Entries without a priority update are marked too, which is what takes them out of later
    // batches.
    auto stmt = conn.prepare("UPDATE messages SET priority_probed = 1 WHERE id = ? AND priority_probed = 0 AND " +
                             std::string(kMembership));
    if (!stmt) co_return std::unexpected(stmt.error().text());
    for (const auto& e : examined) {
      stmt->bind_all(e.message_id, folder_id, e.uid);
      if (auto n = stmt->run(); !n) co_return std::unexpected(n.error().text());
      (void)stmt->reset();
    }
  }
  if (auto committed = background->tx.commit(); !committed) co_return std::unexpected(committed.error().text());
  co_return changed;
}

}  // namespace brimlet::mail::storage
