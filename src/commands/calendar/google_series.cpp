/*
 * The series' exception rows are gathered first, then each recurrence id is turned into an instant
 * and compared with the cutoff, and matching rows are deleted one by one. The first database error
 * ends the run, and undoing the deletes already made is left to the caller's transaction.
 */
#include "commands/calendar/google_series.h"

#include <utility>
#include <vector>

#include "commands/calendar/query_failed.h"
#include "db/sqlite.h"
#include "gmail/calendar/map.h"

namespace brimlet::commands::calendar {

Checked<std::uint64_t> delete_stale_gmail_exceptions(db::Connection& conn, const std::string& calendar_id,
                                                     const std::string& uid, const std::string& master_id,
                                                     const std::optional<std::string>& event_timezone,
                                                     std::chrono::sys_seconds cutoff) {
  // Ids are copied out in an inner scope, so the SELECT statement is gone before the DELETEs
  // change the table it reads.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto stmt = conn.prepare(
        "SELECT id, recurrence_id FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NOT NULL AND id != ?");
    if (!stmt) return std::unexpected(query_failed(stmt.error()));
    stmt->bind_all(calendar_id, uid, master_id);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(query_failed(row.error()));
      if (!*row) break;
      rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
  }
  std::uint64_t deleted = 0;
  for (const auto& [id, rid] : rows) {
    auto instant = gmail::calendar::map::rid_to_instant(rid, event_timezone);
    // The cutoff itself counts as stale: with a cutoff of 10:00, an exception at 10:00 goes and
    // one at 09:59 stays.
    if (!instant || *instant < cutoff) continue;
    auto gone = db::execute(conn, "DELETE FROM events WHERE id = ?", id);
    if (!gone) return std::unexpected(query_failed(gone.error()));
    ++deleted;
  }
  return deleted;
}

}  // namespace brimlet::commands::calendar
