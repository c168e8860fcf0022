/*
 * Expands the recurring events of shown calendars into the occurrences near a pass, as a JSON
 * array of rows. series_occurrences first collects the series that hold a start or end alarm, then
 * loads the masters of those series, and last computes their occurrences over one widened range.
 * The first step parses alarm texts so that the last, the expansion, runs only for series that
 * need it; when either of the first two finds nothing, the answer is an empty array.
 */
#include "calendar/reminders/near_series.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "caldav/ical/alarms.h"
#include "calendar/conference.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/mappers.h"
#include "calendar/tz/zone.h"

namespace brimlet::calendar::reminders {
namespace {

using namespace std::chrono;

// Ends in AND, so a further condition must follow. The column names are unqualified and refer to
// the events table of the outer query.
const std::string& shown_series_rows_condition() {
  static const std::string sql =
      "deleted = 0 AND calendar_id IN (SELECT id FROM calendars WHERE is_visible = 1 AND is_sync = 1) AND ";
  return sql;
}

// Exception rows are read with their masters; an exception's own alarm makes its series a candidate.
const std::string& series_with_alarms_sql() {
  static const std::string sql =
      "SELECT " + std::string(storage::kEventLightColumns) + " FROM events WHERE " + shown_series_rows_condition() +
      recur_text::rrule_input::recurs_sql("events") + " AND recurrence_id IS NULL AND (ical_data LIKE '%VALARM%' OR "
      "alarms_json IS NOT NULL OR EXISTS (SELECT 1 FROM events x WHERE x.calendar_id = events.calendar_id AND "
      "x.uid = events.uid AND x.recurrence_id IS NOT NULL AND x.deleted = 0 AND (x.ical_data LIKE '%VALARM%' OR "
      "x.alarms_json IS NOT NULL)))";
  return sql;
}

// The rows of series (masters and exceptions) whose alarms the occurrences read: their text's, else their JSON's.
// An exception without text of its own reads its master's.
const std::string& series_alarm_rows_sql() {
  // The reader takes these columns by position. The last OR branch lets in exceptions without text
  // even when they hold no alarm data, because their alarms may be the master's.
  static const std::string sql =
      "SELECT calendar_id, uid, ical_data, recurrence_id, alarms_json FROM events WHERE " +
      shown_series_rows_condition() + "(recurrence_id IS NOT NULL OR " + recur_text::rrule_input::recurs_sql("events") +
      ") AND (ical_data LIKE '%VALARM%' OR alarms_json IS NOT NULL OR "
      "(recurrence_id IS NOT NULL AND ical_data IS NULL))";
  return sql;
}

using SeriesKey = std::pair<std::string, std::string>;  // calendar id, UID

// The series one of whose rows holds an alarm tied to the start or end (or may: an exception reading its master's).
std::expected<std::set<SeriesKey>, std::string> series_with_relative_alarms(db::Connection& conn) {
  auto stmt = conn.prepare(db::Cached{series_alarm_rows_sql()});
  if (!stmt) return std::unexpected(stmt.error().text());
  std::set<SeriesKey> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    SeriesKey key{stmt->column_text(0), stmt->column_text(1)};
    // One relative alarm is enough for the whole series, so its remaining rows are not parsed.
    if (out.contains(key)) continue;
    bool relative = false;
    if (stmt->is_null(2)) {
      const auto json = stmt->column_optional_text(4);
      // A row with neither text nor JSON got here only as an exception without text, so it counts
      // as relative without looking further. A row with JSON counts when at least one alarm is
      // parsed from it. Where there is text, the JSON is not consulted.
      relative = !json || !models::parse_alarms_json(*json).empty();
    } else {
      const auto alarms = caldav::ical::read_event_alarms(stmt->column_text_view(2), stmt->column_optional_text(3));
      relative = std::any_of(alarms.triggers.begin(), alarms.triggers.end(), [](const caldav::ical::EventTrigger& t) {
        return t.anchor != caldav::ical::EventTrigger::Anchor::instant;
      });
    }
    if (relative) out.insert(std::move(key));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> series_occurrences(db::Connection& conn, Instant from, Instant to) {
  auto relative = series_with_relative_alarms(conn);
  if (!relative) return std::unexpected(std::move(relative.error()));
  if (relative->empty()) return std::string("[]");
  auto stmt = conn.prepare(db::Cached{series_with_alarms_sql()});
  if (!stmt) return std::unexpected(stmt.error().text());
  std::vector<models::Event> masters;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    auto event = storage::event_from_row(*stmt);
    if (!event) return std::unexpected(event.error());
    if (relative->contains({event->calendar_id, event->uid})) masters.push_back(std::move(*event));
  }
  if (masters.empty()) return std::string("[]");
  // The scan windows' widest bounds: the all-day ones move by the local offset and a margin.
  const auto first = floor<seconds>(from), last = floor<seconds>(to);
  // The offset is taken at both ends because a clock change may fall between them; the lower one
  // widens the start, the higher one the end.
  const seconds at_first = tz::local_zone().offset_at(first), at_last = tz::local_zone().offset_at(last);
  const seconds lowest = std::min(at_first, at_last), highest = std::max(at_first, at_last);
  // The shift may only widen the range, hence the clamp to zero. At UTC+9 the start moves back by
  // the 3,600 s look-behind alone and the end goes 90,000 + 32,400 + 3,600 + 1 s past `last`. At
  // UTC-5 the start moves back 3,600 + 21,600 s and the end goes 90,001 s ahead. The final second
  // makes up for the fraction that floor cut from `to`.
  const auto start = first - kLookBehind + std::min(seconds::zero(), lowest - kAllDayMargin);
  const auto end = last + kLookAhead + std::max(seconds::zero(), highest + kAllDayMargin) + seconds{1};
  auto rows = recurrence::compute_rows_on_conn(conn, masters, storage::format_utc_z(start), storage::format_utc_z(end));
  if (!rows) return std::unexpected(rows.error());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [event_id, row] : *rows) {
    out.push_back({row.begin_time, row.end_time, event_id,
                   row.exception_event_id ? nlohmann::json(*row.exception_event_id) : nlohmann::json()});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brimlet::calendar::reminders
