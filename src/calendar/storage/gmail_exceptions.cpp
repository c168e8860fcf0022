/*
 * Folds the rows that hold one instance of a recurring event under other recurrence ids into the
 * row of the id passed in. The pool version opens an immediate transaction, hands its connection
 * to the `_on_conn` version and commits only when a row changed. The inner function gathers the
 * candidates first and then re-keys, deletes or leaves each one, so a caller using it directly
 * must hold a transaction and commit it.
 */
#include "calendar/storage/gmail_exceptions.h"

#include <vector>

#include "calendar/db_failure.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::storage {

StoreResult<std::int64_t> absorb_gmail_exception_by_url_on_conn(db::Connection& conn, const std::string& calendar_id,
                                                                 const std::string& uid, const std::string& url,
                                                                 const std::string& recurrence_id) {
  struct Held {
    std::string id;
    bool dirty;
  };
  std::vector<Held> rows;
  {
    // Dirty rows come first, then the newest, because the first row is the one re-keyed when the
    // target is absent: an unsent edit survives ahead of a clean copy. With dirty A and C, clean B
    // and no target, A is re-keyed, C stays, B is deleted, and the result is 2.
    auto stmt = conn.prepare(
        "SELECT id, dirty FROM events WHERE calendar_id = ? AND uid = ? AND url = ? AND recurrence_id IS NOT NULL AND "
        "recurrence_id <> ? ORDER BY dirty DESC, updated_at DESC");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(calendar_id, uid, url, recurrence_id);
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_int(1) != 0});
    }
  }
  if (rows.empty()) return std::int64_t{0};
  auto target = db::query_bool(conn, "SELECT 1 FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id = ? LIMIT 1",
                               calendar_id, uid, recurrence_id);
  if (!target) return fail(target.error());
  bool target_exists = *target;
  std::int64_t changed = 0;
  for (const auto& row : rows) {
    if (!target_exists) {
      auto moved = db::execute(conn, "UPDATE events SET recurrence_id = ? WHERE id = ?", recurrence_id, row.id);
      if (!moved) return fail(moved.error());
      // From here the re-keyed row is the target, so the remaining rows count as its duplicates.
      target_exists = true;
      ++changed;
    } else if (row.dirty) {
      // Deleting this row would lose the unsent edit, so it stays under its old id and is not
      // counted.
      logging::warn("brimlet::calendar::storage",
                    "[GCal] instance {}: duplicate row {} of the same occurrence is dirty; absorbed after its push",
                    url, row.id);
    } else {
      auto gone = db::execute(conn, "DELETE FROM events WHERE id = ?", row.id);
      if (!gone) return fail(gone.error());
      ++changed;
    }
  }
  return changed;
}

asio::awaitable<StoreResult<std::int64_t>> absorb_gmail_exception_by_url(db::pool::PoolHandle pool,
                                                                         std::string calendar_id, std::string uid,
                                                                         std::string url,
                                                                         std::string recurrence_id) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error());
  auto changed = absorb_gmail_exception_by_url_on_conn(tx->conn(), calendar_id, uid, url, recurrence_id);
  if (!changed) co_return std::unexpected(changed.error());
  // Zero means no UPDATE or DELETE ran, so there is nothing to commit.
  if (*changed == 0) co_return std::int64_t{0};
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return *changed;
}

}  // namespace brimlet::calendar::storage
