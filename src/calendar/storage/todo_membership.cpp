/*
 * Settles where a task's row belongs once the caller knows the calendar that holds it. It first
 * collects live rows of the same account and UID in other calendars, then checks whether the given
 * calendar has a row. If not, the first row found is moved there; if so, clean rows elsewhere are
 * deleted and dirty ones stay.
 */
#include "calendar/storage/todo_membership.h"

#include <vector>

#include "calendar/db_failure.h"
#include "calendar/storage/clock.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::storage {

asio::awaitable<StoreResult<void>> reconcile_todo_membership(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string uid, std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  db::Connection& c = conn->get();
  struct Other {
    std::string id;
    bool dirty;
  };
  // Rows are gathered first and the statement ends with its block, so no read is still open on the
  // table when the writes below change it.
  std::vector<Other> others;
  {
    auto stmt = c.prepare("SELECT id, dirty FROM todos WHERE account_id = ? AND uid = ? AND calendar_id != ? AND deleted = 0");
    if (!stmt) co_return fail(stmt.error());
    stmt->bind_all(account_id, uid, calendar_id);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      others.push_back({stmt->column_text(0), stmt->column_int(1) != 0});
    }
  }
  if (others.empty()) co_return StoreResult<void>{};
  // Tombstones count here, unlike in the query above: a calendar holds one row per UID, so a
  // deleted row already fills the place.
  auto here = db::query_int(c, "SELECT COUNT(*) FROM todos WHERE calendar_id = ? AND uid = ?", calendar_id, uid);
  if (!here) co_return fail(here.error());
  constexpr const char* target = "brimlet::calendar::storage";
  if (here->value_or(0) == 0) {
    // The fresh updated_at makes a compare on the earlier value, as in set_todo_etag_cas, find no
    // row.
    auto moved = db::execute(c, "UPDATE todos SET calendar_id = ?, updated_at = ? WHERE id = ?", calendar_id,
                             now_text(), others.front().id);
    if (!moved) co_return fail(moved.error());
    logging::info(target, "[GTasks] task {} moved on the server; its row now lives in calendar {}", uid, calendar_id);
    co_return StoreResult<void>{};
  }
  std::int64_t removed = 0;
  for (const auto& other : others) {
    if (other.dirty) {
      logging::warn(target, "[GTasks] duplicate row {} of task {} holds an unsent edit; kept for its push", other.id,
                    uid);
      continue;
    }
    auto gone = db::execute(c, "DELETE FROM todos WHERE id = ?", other.id);
    if (!gone) co_return fail(gone.error());
    removed += *gone;
  }
  if (removed > 0) logging::info(target, "[GTasks] {} copies of task {} left by a move removed", removed, uid);
  co_return StoreResult<void>{};
}

}  // namespace brimlet::calendar::storage
