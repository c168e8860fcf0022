#include "calendar/reminders/near_series.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "calendar/recur_text/rrule_input.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/mappers.h"
#include "calendar/tz/zone.h"

namespace brimlet::calendar::reminders {
namespace {

using namespace std::chrono;

// Exception rows are read with their masters; an exception's own alarm makes its series a candidate.
const std::string& series_with_alarms_sql() {
  static const std::string sql =
      "SELECT " + std::string(storage::kEventLightColumns) +
      " FROM events WHERE " + recur_text::rrule_input::recurs_sql("events") +
      " AND deleted = 0 AND recurrence_id IS NULL AND calendar_id IN "
      "(SELECT id FROM calendars WHERE is_visible = 1 AND is_sync = 1) AND (ical_data LIKE '%VALARM%' OR "
      "alarms_json IS NOT NULL OR EXISTS (SELECT 1 FROM events x WHERE x.calendar_id = events.calendar_id AND "
      "x.uid = events.uid AND x.recurrence_id IS NOT NULL AND x.deleted = 0 AND (x.ical_data LIKE '%VALARM%' OR "
      "x.alarms_json IS NOT NULL)))";
  return sql;
}

}  // namespace

std::expected<std::string, std::string> near_series_occurrences(db::Connection& conn, Instant now) {
  auto stmt = conn.prepare(db::Cached{series_with_alarms_sql()});
  if (!stmt) return std::unexpected(stmt.error().text());
  std::vector<models::Event> masters;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    auto event = storage::event_from_row(*stmt);
    if (!event) return std::unexpected(event.error());
    masters.push_back(std::move(*event));
  }
  if (masters.empty()) return std::string("[]");
  // The scan window's widest bounds: the all-day ones move by the local offset and a margin.
  const auto at = floor<seconds>(now);
  const seconds offset = tz::local_zone().offset_at(at);
  const auto from = at - kLookBehind + std::min(seconds::zero(), offset - kAllDayMargin);
  const auto to = at + kLookAhead + std::max(seconds::zero(), offset + kAllDayMargin) + seconds{1};
  auto rows = recurrence::compute_rows_on_conn(conn, masters, storage::format_utc_z(from), storage::format_utc_z(to));
  if (!rows) return std::unexpected(rows.error());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [event_id, row] : *rows) {
    out.push_back({row.begin_time, row.end_time, event_id,
                   row.exception_event_id ? nlohmann::json(*row.exception_event_id) : nlohmann::json()});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brimlet::calendar::reminders
