#include "calendar/reminders/candidates.h"

#include <algorithm>
#include <map>

#include "caldav/ical/alarms.h"
#include "caldav/ical/text_input.h"
#include "calendar/conference.h"
#include "calendar/listing.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/tz/zone.h"
#include "logging/log.h"

namespace brimlet::calendar::reminders {
namespace {

constexpr std::string_view kCandidatesTarget = "brimlet_desktop_lib::calendar::reminders";

// The members of a candidate occurrence, from its event row and its exception's.
constexpr std::string_view kCandidateColumns =
    "SELECT i.begin_time, i.end_time, e.id AS event_id, e.uid, e.account_id, "
    "COALESCE(ex.all_day, e.all_day) AS all_day, COALESCE(ex.summary, e.summary) AS summary, "
    "COALESCE(ex.location, e.location) AS location, COALESCE(ex.ical_data, e.ical_data) AS alarm_ical_data, "
    "COALESCE(ex.recurrence_id, e.recurrence_id) AS alarm_recurrence_id, "
    "COALESCE(ex.alarms_json, e.alarms_json) AS alarm_alarms_json, "
    "CASE WHEN i.exception_event_id IS NOT NULL THEN ex.self_partstat ELSE e.self_partstat END AS self_partstat";
// The exception is a left join, so an occurrence without one keeps its master's values through the
// COALESCEs above. self_partstat goes by the exception's id instead: a null answer of an exception
// stays null and does not fall back to the master's.
constexpr std::string_view kCandidateJoins =
    " JOIN events e ON i.event_id = e.id LEFT JOIN events ex ON i.exception_event_id = ex.id "
    "JOIN calendars c ON e.calendar_id = c.id ";

// An all-day row stored with its end at its start (a date without DTEND or DURATION) lasts the day.
const std::string& instances_with_alarms_sql() {
  // ?1 and ?2 bound timed rows, ?3 and ?4 all-day ones, ?5 and ?6 are the wider of each pair, ?7
  // limits the stored rows alone and ?8 is the JSON of series occurrences. Stored rows of
  // recurring events are left out, since their occurrences come through ?8 and would be listed
  // twice. An all-day row whose text holds a time other than midnight is tested against the timed
  // bounds.
  static const std::string sql =
      std::string(kCandidateColumns) +
      " FROM (SELECT begin_time, end_time, event_id, exception_event_id, 0 AS computed FROM instances "
      "WHERE begin_time >= ?7 "
      "UNION ALL SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3, 1 FROM json_each(?8)) i" +
      std::string(kCandidateJoins) +
      "WHERE i.begin_time < ?5 AND (i.end_time > ?6 OR i.end_time <= i.begin_time) AND "
      "(i.computed = 1 OR NOT " + recur_text::rrule_input::recurs_sql("e") + ") AND "
      "e.deleted = 0 AND c.is_visible = 1 AND c.is_sync = 1 AND ("
      "((COALESCE(ex.all_day, e.all_day) = 0 OR (i.begin_time LIKE '%T%' AND i.begin_time NOT LIKE '%T00:00:00%')) "
      "AND i.begin_time < ?1 AND i.end_time > ?2) OR "
      "(COALESCE(ex.all_day, e.all_day) != 0 AND (i.begin_time NOT LIKE '%T%' OR i.begin_time LIKE '%T00:00:00%') "
      "AND i.begin_time < ?3 AND (i.end_time > ?4 OR (i.end_time <= i.begin_time AND "
      "date(i.begin_time, '+1 day') > ?4)))) "
      "ORDER BY i.begin_time";
  return sql;
}

// The occurrences named, whatever the window, each with the instant (seconds since 1970) of the alarm it rings.
// The list leads the join: each of its rows reads its event by key, never the events table in full for each row.
const std::string& owned_instances_sql() {
  static const std::string sql =
      std::string(kCandidateColumns) +
      ", i.owned_at FROM (SELECT value ->> 0 AS begin_time, value ->> 1 AS end_time, value ->> 2 AS event_id, "
      "value ->> 3 AS exception_event_id, value ->> 4 AS owned_at FROM json_each(?1)) i "
      "CROSS JOIN events e ON i.event_id = e.id LEFT JOIN events ex ON i.exception_event_id = ex.id "
      "CROSS JOIN calendars c ON e.calendar_id = c.id "
      "WHERE e.deleted = 0 AND c.is_visible = 1 AND c.is_sync = 1 ORDER BY i.begin_time";
  return sql;
}

Instant to_instant(tz::Instant seconds) { return std::chrono::time_point_cast<std::chrono::microseconds>(seconds); }

// A row of the candidate columns with the alarms it carries; none when its start cannot be placed.
std::optional<InstanceWithAlarms> candidate_of(const db::Statement& stmt, std::vector<caldav::ical::EventTrigger> alarms) {
  // The numbers below are positions in kCandidateColumns: a column added or moved there shifts
  // them, and also the 8, 9, 10 and 12 read by the callers.
  InstanceWithAlarms c;
  c.alarms = std::move(alarms);
  c.begin_time = stmt.column_text(0);
  auto begin = listing::parse_instance_ts_in(c.begin_time);
  if (!begin) {
    logging::warn(kCandidatesTarget, "[reminders] {}", begin.error());
    return std::nullopt;
  }
  c.all_day = stmt.column_int(5) != 0;
  tz::Instant start = *begin;
  if (c.all_day && c.begin_time.find('T') != std::string::npos &&
      start != std::chrono::floor<std::chrono::days>(start)) {
    // An all-day start stored as a date-time counts from its local calendar date.
    const auto wall = tz::to_wall(tz::local_zone(), start);
    // The local date is kept as that date's midnight in UTC. At UTC+9, a start at 15:00 UTC on 9
    // March is local midnight of the 10th and becomes 00:00 UTC on the 10th; local_offset later
    // takes the nine hours off again.
    start = tz::Instant{std::chrono::floor<std::chrono::days>(wall).time_since_epoch()};
  }
  c.begin = to_instant(start);
  if (!writable_instant(c.begin)) {
    logging::warn(kCandidatesTarget, "[reminders] occurrence of event {} begins outside the years 1 to 9999; "
                  "no alarm of it is kept", stmt.column_text(2));
    return std::nullopt;
  }
  // An unreadable end does not cost the occurrence its alarms: it is taken to last one day, a
  // timed one too.
  auto end = listing::parse_instance_ts_in(stmt.column_text(1));
  if (!end) {
    logging::warn(kCandidatesTarget, "[reminders] {} — begin+1일로 대체", end.error());
    c.end = c.begin + std::chrono::days(1);
  } else {
    c.end = to_instant(*end);
  }
  // A date without an end (or DURATION) lasts the day: its end-related alarms count from the next midnight.
  if (c.all_day && c.end <= c.begin) c.end = c.begin + std::chrono::days(1);
  const std::chrono::year_month_day start_date{std::chrono::floor<std::chrono::days>(start)};
  // For an all-day occurrence this is what to subtract from its UTC-style midnight to reach the
  // local one: at UTC+9, 00:00 UTC on the 10th less 15:00 UTC on the 9th gives 32,400. For a timed
  // one the difference also includes its time of day, so read the field only when all_day is set.
  c.local_offset = static_cast<std::int32_t>((start - caldav::ical::date_local_midnight_utc(start_date)).count());
  c.event_id = stmt.column_text(2);
  c.uid = stmt.column_text(3);
  c.account_id = stmt.column_text(4);
  c.summary = stmt.column_optional_text(6);
  c.location = stmt.column_optional_text(7);
  c.self_partstat = stmt.column_optional_text(11);
  return c;
}

}  // namespace

ScanWindow scan_window(Instant now) { return scan_window(now, now); }

ScanWindow scan_window(Instant from, Instant to) {
  const auto offset_at = [](Instant at) {
    return tz::local_zone().offset_at(std::chrono::floor<std::chrono::seconds>(at));
  };
  // A change of the offset between them (a clock change) widens both ends.
  const auto lowest = std::min(offset_at(from), offset_at(to)), highest = std::max(offset_at(from), offset_at(to));
  const Instant start = from - kLookBehind;
  const Instant end = to + kLookAhead;
  // Timed bounds only ever move outwards: at UTC-5 the start goes back five hours and the end
  // stays, at UTC+9 the start stays and the end goes nine hours on. The all-day bounds below move
  // with the offset whatever its sign, because they are local wall times.
  const auto west = std::min(lowest, std::chrono::seconds::zero());
  const auto east = std::max(highest, std::chrono::seconds::zero());
  return ScanWindow{storage::alert_utc_text(start + west), storage::alert_utc_text(end + east),
                    storage::alert_utc_text(start + (lowest - kAllDayMargin)),
                    storage::alert_utc_text(end + (highest + kAllDayMargin))};
}

std::expected<std::vector<InstanceWithAlarms>, std::string> list_instances_with_alarms(db::Connection& conn,
                                                                                       const ScanWindow& window,
                                                                                       std::string_view near_series) {
  // Both kinds of stored occurrence in one range of the window index, bounded below by the longest stored
  // instance: without it the walk met every past occurrence and read its event before the times ruled it out.
  // The series' occurrences computed for the pass join them.
  const std::string& widest_end = std::max(window.end, window.all_day_upper);
  // Taking the least and greatest of the texts relies on text order being time order, as the SQL
  // comparisons do; the four bounds come from the same writer.
  const std::string& widest_start = std::min(window.start, window.all_day_lower);
  auto lower = listing::instance_starts_lower_bound(conn, std::nullopt, widest_start);
  if (!lower) return std::unexpected(lower.error().text());
  auto stmt = conn.prepare(db::Cached{instances_with_alarms_sql()});
  if (!stmt) return std::unexpected(stmt.error().text());
  // The order here is the numbering ?1 to ?8 in the statement, with each upper bound before its
  // lower one.
  stmt->bind_all(window.end, window.start, window.all_day_upper, window.all_day_lower, widest_end, widest_start,
                 *lower, near_series);
  std::vector<InstanceWithAlarms> out;
  std::map<std::pair<std::string, std::optional<std::string>>, std::vector<caldav::ical::EventTrigger>> alarms_of_text;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    const auto ical = stmt->column_optional_text(8);
    std::vector<caldav::ical::EventTrigger> alarms;
    if (ical) {
      // The recurrence id is part of the key because the alarms are read for that id, so rows
      // sharing one text need not share its alarms.
      auto key = std::pair{*ical, stmt->column_optional_text(9)};
      auto cached = alarms_of_text.find(key);
      if (cached == alarms_of_text.end())
        cached = alarms_of_text.emplace(key, caldav::ical::read_event_alarms(key.first, key.second).triggers).first;
      // A copy, since the list is moved into the candidate below and the cached one must serve
      // later rows with the same text.
      alarms = cached->second;
    } else if (auto json = stmt->column_optional_text(10)) {
      // The stored offsets count only when the row has no iCalendar text at all; a text without
      // alarms does not fall back to them. They are seconds from the start.
      for (const auto offset : models::parse_alarms_json(*json))
        alarms.push_back({caldav::ical::EventTrigger::Anchor::start, offset, {}});
    }
    // Skipped before its times are parsed, so an occurrence without alarms logs nothing about a
    // bad date.
    if (alarms.empty()) continue;

    if (auto c = candidate_of(*stmt, std::move(alarms))) out.push_back(std::move(*c));
  }
  return out;
}

std::expected<std::vector<InstanceWithAlarms>, std::string> list_owned_instances(db::Connection& conn,
                                                                                 std::string_view owned) {
  auto stmt = conn.prepare(db::Cached{owned_instances_sql()});
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(owned);
  std::vector<InstanceWithAlarms> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    // Column 12 is owned_at, which this statement adds after the shared columns. The event's own
    // text is not read for alarms: the occurrence carries just the one it was named for.
    const tz::Instant at{std::chrono::seconds{stmt->column_int(12)}};
    std::vector<caldav::ical::EventTrigger> alarms{{caldav::ical::EventTrigger::Anchor::instant, 0, at}};
    if (auto c = candidate_of(*stmt, std::move(alarms))) out.push_back(std::move(*c));
  }
  return out;
}

// A candidate left without alarms stays in the list; loops over its alarms then simply find
// nothing.
void drop_instant_alarms(std::vector<InstanceWithAlarms>& candidates) {
  for (auto& c : candidates)
    std::erase_if(c.alarms, [](const caldav::ical::EventTrigger& t) {
      return t.anchor == caldav::ical::EventTrigger::Anchor::instant;
    });
}

std::vector<TodoWithAlarms> list_todos_with_alarms(db::Connection& conn) {
  // Only texts that can hold an alarm are read and parsed: the same result as parsing every open todo.
  auto stmt = conn.prepare(db::Cached{
      "SELECT id, uid, account_id, summary, due, ical_data FROM todos WHERE deleted = 0 AND status != 'completed' "
      "AND ical_data LIKE '%VALARM%'"});
  std::vector<TodoWithAlarms> out;
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return {};
    if (!*row) break;
    auto ical = stmt->column_optional_text(5);
    if (!ical) continue;
    auto alarms = caldav::ical::extract_todo_alarm_times_in(*ical);
    if (alarms.empty()) continue;
    TodoWithAlarms todo;
    todo.id = stmt->column_text(0);
    todo.uid = stmt->column_text(1);
    todo.account_id = stmt->column_text(2);
    todo.summary = stmt->column_optional_text(3);
    if (auto due_text = stmt->column_optional_text(4)) {
      auto due = listing::parse_local_lenient_ts_in(*due_text);
      if (due && writable_instant(to_instant(*due)))
        todo.due = to_instant(*due);
      else
        logging::warn(kCandidatesTarget, "[reminders] due of todo {} is no instant of the years 1 to 9999; its "
                      "alerts carry no due", todo.id);
    }
    for (const auto& alarm : alarms) {
      if (writable_instant(to_instant(alarm)))
        todo.alarms.push_back(to_instant(alarm));
      else
        logging::warn(kCandidatesTarget, "[reminders] an alarm of todo {} lies outside the years 1 to 9999; not kept",
                      todo.id);
    }
    out.push_back(std::move(todo));
  }
  return out;
}

}  // namespace brimlet::calendar::reminders
