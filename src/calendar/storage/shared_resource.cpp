#include "calendar/storage/shared_resource.h"

#include <vector>

#include "caldav/ical/resource_split.h"
#include "calendar/db_failure.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {

asio::awaitable<StoreResult<std::string>> resource_text_for_put(db::pool::PoolHandle pool, std::string calendar_id,
                                                                 std::string url, std::string uid, std::string own) {
  std::vector<std::string> others;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    // One text per other UID: its master's (every row of a UID keeps the same part).
    auto stmt = conn->get().prepare(db::Cached{
        "SELECT uid, ical_data FROM events WHERE calendar_id = ? AND url = ? AND uid <> ? AND deleted = 0 "
        "AND ical_data IS NOT NULL ORDER BY uid, (recurrence_id IS NOT NULL), id"});
    if (!stmt) co_return fail(stmt.error());
    stmt->bind_all(calendar_id, url, uid);
    std::string last_uid;
    while (true) {
      auto row = stmt->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      std::string row_uid = stmt->column_text(0);
      if (!others.empty() && row_uid == last_uid) continue;
      last_uid = std::move(row_uid);
      others.push_back(stmt->column_text(1));
    }
  }
  co_return caldav::ical::join_resource_texts(own, others);
}

}  // namespace brimlet::calendar::storage
