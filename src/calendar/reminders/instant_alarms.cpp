#include "calendar/reminders/instant_alarms.h"

#include <nlohmann/json.hpp>

#include "caldav/ical/alarms.h"
#include "calendar/alarm_owner.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/reminders/candidates.h"
#include "calendar/storage/mappers.h"

namespace brimlet::calendar::reminders {
namespace {

using namespace std::chrono;

Instant to_micros(tz::Instant at) { return time_point_cast<microseconds>(at); }

const std::string& master_sql() {
  static const std::string sql = "SELECT " + std::string(storage::kEventLightColumns) +
                                 " FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NULL AND " +
                                 recur_text::rrule_input::recurs_sql("events") + " AND deleted = 0 LIMIT 1";
  return sql;
}

}  // namespace

std::expected<void, std::string> InstantAlarmIndex::read_all(db::Connection& conn) {
  // The counter is read before the texts: a write between them makes the next pass read them again.
  auto writes = db::query_int(conn, db::Cached{"SELECT COALESCE(SUM(writes), 0) FROM event_writes"});
  if (!writes) return std::unexpected(writes.error().text());
  const std::int64_t seen = writes->value_or(0);
  if (writes_seen_ == seen) return {};
  static const std::string alarms_sql = "SELECT id, calendar_id, uid, " + recur_text::rrule_input::recurs_sql("events") +
                                        " OR recurrence_id IS NOT NULL, recurrence_id, ical_data "
                                        "FROM events WHERE deleted = 0 AND ical_data LIKE '%VALARM%'";
  auto stmt = conn.prepare(db::Cached{alarms_sql});
  if (!stmt) return std::unexpected(stmt.error().text());
  std::multimap<Instant, Alarm> by_instant;
  std::map<std::pair<std::string, std::string>, SeriesRows> series;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    const auto alarms = caldav::ical::read_event_alarms(stmt->column_text_view(5), stmt->column_optional_text(4));
    for (const auto& trigger : alarms.triggers) {
      if (trigger.anchor != caldav::ical::EventTrigger::Anchor::instant) continue;
      Alarm alarm{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int(3) != 0,
                  to_micros(trigger.at)};
      if (!writable_instant(alarm.at)) continue;
      if (alarm.of_series) series[{alarm.calendar_id, alarm.uid}][alarm.row_id].insert(alarm.at);
      by_instant.emplace(alarm.at, std::move(alarm));
    }
  }
  by_instant_ = std::move(by_instant);
  series_ = std::move(series);
  writes_seen_ = seen;
  return {};
}

std::expected<InstantAlarmIndex::Found, std::string> InstantAlarmIndex::within(db::Connection& conn, Instant from,
                                                                               Instant to) {
  std::lock_guard lock(mutex_);
  auto read = read_all(conn);
  if (!read) return std::unexpected(std::move(read.error()));
  Found found;
  for (auto it = by_instant_.lower_bound(from); it != by_instant_.end() && it->first <= to; ++it) {
    found.alarms.push_back(it->second);
    const std::pair key{it->second.calendar_id, it->second.uid};
    if (it->second.of_series && !found.series.contains(key)) found.series.emplace(key, series_.at(key));
  }
  return found;
}

std::expected<std::vector<InstanceWithAlarms>, std::string> owned_instant_candidates(db::Connection& conn,
                                                                                     InstantAlarmIndex& index,
                                                                                     Instant now) {
  auto found = index.within(conn, now - kLatenessLimit, now + kLookAhead);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->alarms.empty()) return std::vector<InstanceWithAlarms>{};
  nlohmann::json rows = nlohmann::json::array();
  // An alarm that the master and an exception both hold (an exception repeating its master's) rings once.
  std::set<std::tuple<std::string, std::string, Instant>> placed;
  std::map<std::pair<std::string, std::string>, std::optional<models::Event>> masters;
  for (const auto& alarm : found->alarms) {
    if (!placed.emplace(alarm.calendar_id, alarm.uid, alarm.at).second) continue;
    const std::int64_t at_seconds = duration_cast<seconds>(alarm.at.time_since_epoch()).count();
    if (!alarm.of_series) {
      auto stmt = conn.prepare(db::Cached{
          "SELECT begin_time, end_time FROM instances WHERE event_id = ? ORDER BY begin_time LIMIT 1"});
      if (!stmt) return std::unexpected(stmt.error().text());
      stmt->bind_all(alarm.row_id);
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error().text());
      if (*row)
        rows.push_back(nlohmann::json::array({stmt->column_text(0), stmt->column_text(1), alarm.row_id, nullptr, at_seconds}));
      continue;
    }
    const std::pair key{alarm.calendar_id, alarm.uid};
    auto master = masters.find(key);
    if (master == masters.end()) {
      auto stmt = conn.prepare(db::Cached{master_sql()});
      if (!stmt) return std::unexpected(stmt.error().text());
      stmt->bind_all(alarm.calendar_id, alarm.uid);
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error().text());
      std::optional<models::Event> event;
      if (*row) {
        auto read = storage::event_from_row(*stmt);
        if (!read) return std::unexpected(std::move(read.error()));
        event = std::move(*read);
      }
      master = masters.emplace(key, std::move(event)).first;
    }
    if (!master->second) continue;  // an exception whose series is gone rings nothing
    const auto& rows_of_series = found->series.at(key);
    const std::string& master_id = master->second->id;
    const auto carries = [&](const recurrence::ExpandedInstance& occurrence) {
      const auto held = rows_of_series.find(occurrence.exception_event_id.value_or(master_id));
      return held != rows_of_series.end() && held->second.contains(alarm.at);
    };
    auto owner = alarm_owner::owner_occurrence(conn, *master->second, floor<seconds>(alarm.at), carries);
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (!*owner) continue;
    const auto& o = **owner;
    rows.push_back(nlohmann::json::array({o.begin_time, o.end_time, master_id,
                                          o.exception_event_id ? nlohmann::json(*o.exception_event_id) : nlohmann::json(),
                                          at_seconds}));
  }
  return list_owned_instances(conn, rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace brimlet::calendar::reminders
