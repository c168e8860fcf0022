/*
 * Works out where a recurring series ends when it is cut at a requested point. series_end_at turns
 * the point's text into one SeriesEnd without touching the database; its cut selects the rows
 * later_exception_ids returns, and its cutoff has the form carried_split_rule and
 * shorten_gmail_series_on_conn take. Only the last of these writes, on a connection its caller
 * supplies.
 */
#include "commands/calendar/series_end.h"

#include "caldav/ical/resource_edits.h"
#include "calendar/exceptions.h"
#include "calendar/recur_text/format.h"
#include "calendar/storage/clock.h"
#include "commands/calendar/google_series.h"
#include "commands/calendar/query_failed.h"
#include "db/sqlite.h"

namespace brimlet::commands::calendar {
namespace {

namespace models = brimlet::calendar::models;

}  // namespace

Checked<SeriesEnd> series_end_at(const models::Event& master, const std::string& split_at) {
  auto at = parse_split_at(split_at);
  if (!at)
    return std::unexpected(IpcError::validation_with_detail(
        "error.calendar.invalid_split_at", "split_at=" + quoted_text(split_at) + " parse error: " + at.error()));
  auto until = caldav::ical::split_until_value(master.all_day, split_floor(*at));
  if (!until)
    return std::unexpected(
        IpcError::validation_with_detail("error.calendar.invalid_split_at", "until_value 생성 실패 split_at=" + split_at));
  SeriesEnd end;
  end.at = *at;
  // A point at 09:00:00.5 gives a cutoff of 09:00:01; a point on a whole second is its own cutoff.
  end.cutoff = split_cutoff(*at);
  end.until = *until;
  end.rrule = caldav::ical::set_rrule_until(master.rrule.value_or(""), *until);
  // The UNTIL is the last moment the rule still reaches: for a timed series the second before the point, for an
  // all-day one the day before the point's (rounded) day.
  end.cut.all_day = master.all_day;
  end.cut.first_gone = split_floor(*at);
  if (master.all_day) {
    // Read back from the UNTIL just built, so the cut and the rule agree on the day: a point on 10
    // March gives an UNTIL of 9 March, and last_day is 9 March too.
    if (auto last = read_occurrence_id(*until)) end.cut.last_day = last->date;
  }
  return end;
}

asio::awaitable<Checked<std::vector<std::string>>> later_exception_ids(db::pool::PoolHandle pool, models::Event master,
                                                                       SeriesCut cut) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(query_failed(conn.error()));
  // A series without exceptions is answered by this probe, before the full query is prepared.
  auto any = db::query_bool(conn->get(),
                            "SELECT 1 FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NOT NULL AND "
                            "id != ? LIMIT 1",
                            master.calendar_id, master.uid, master.id);
  if (!any) co_return std::unexpected(query_failed(any.error()));
  std::vector<std::string> out;
  if (!*any) co_return out;
  auto stmt = conn->get().prepare(
      "SELECT id, recurrence_id FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NOT NULL");
  if (!stmt) co_return std::unexpected(query_failed(stmt.error()));
  stmt->bind_all(master.calendar_id, master.uid);
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(query_failed(row.error()));
    if (!*row) break;
    // A recurrence id that cannot be compared counts as not after the cut, so its row is left out
    // of the list.
    if (after_cut(stmt->column_text(1), master.event_timezone, cut).value_or(false)) out.push_back(stmt->column_text(0));
  }
  co_return out;
}

// The later half's rule: the existing end carried over, a COUNT less the rule's own occurrences before the point.
Checked<std::string> carried_split_rule(const models::Event& master, const brimlet::calendar::requests::SplitRecurringEventRequest& r,
                                        std::chrono::sys_seconds cutoff) {
  auto carried = brimlet::calendar::recurrence::carry_termination(master.rrule.value_or(""), master, cutoff);
  if (!carried)
    return std::unexpected(IpcError::validation_with_detail("error.calendar.split_carry_termination_failed",
                                                            "event_id=" + r.event_id + " err=" + carried.error()));
  // COUNT=5 with all five occurrences before the cutoff leaves COUNT=0: the later half would be
  // empty, so the split is refused.
  if (carried->find("COUNT=0") != std::string::npos)
    return std::unexpected(IpcError::validation_with_detail(
        "error.calendar.split_after_series_end",
        "event_id=" + r.event_id + " split_at=" + r.split_at + " → 시리즈 종료 이후이므로 split 의미 없음"));
  return std::move(*carried);
}

Checked<std::uint64_t> shorten_gmail_series_on_conn(db::Connection& conn, const models::Event& master,
                                                    const std::string& rrule, std::chrono::sys_seconds cutoff) {
  // SQLite evaluates the right-hand sides against the old row, so COALESCE still sees the ETag
  // this statement clears. When etag is already NULL, last_known_etag keeps its value.
  auto updated = db::execute(conn,
                             "UPDATE events SET rrule = ?, etag = NULL, last_known_etag = COALESCE(etag, "
                             "last_known_etag), dirty = 1, updated_at = ? WHERE id = ?",
                             rrule, brimlet::calendar::storage::now_text(), master.id);
  if (!updated) return std::unexpected(query_failed(updated.error()));
  // The count covers deleted exceptions, not the master. A failure here comes after the master's
  // update, so the caller has to roll back.
  return delete_stale_gmail_exceptions(conn, master.calendar_id, master.uid, master.id, master.event_timezone, cutoff);
}

}  // namespace brimlet::commands::calendar
