/*
 * Finds the alarms set at instants of their own that came due within the lateness limit, and the
 * occurrence that rings each. A pass enters through owned_instant_candidates: the index hands over
 * the due alarms, each owner comes from the index's memory or is placed by a query or a series
 * expansion, and the owners go as JSON to list_owned_instances. The mutex is taken inside the
 * index's methods, so it is not held while an owner is placed. Alarms settled after a pass are
 * skipped by later ones until their account's events are written.
 */
#include "calendar/reminders/instant_alarms.h"

#include <nlohmann/json.hpp>

#include "caldav/ical/alarms.h"
#include "calendar/alarm_owner.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/reminders/candidates.h"
#include "calendar/storage/mappers.h"
#include "calendar/tz/zone.h"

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

// The caller must hold mutex_, which is not recursive and so cannot be taken again here. The new
// maps are built in locals and moved in after the last row: a read that fails midway leaves the
// former index and seen_ as they were, and the next call tries again.
std::expected<void, std::string> InstantAlarmIndex::read_all(db::Connection& conn) {
  // The counters are read before the texts: a write between them makes the next pass read them again.
  auto seen = read_store_seen(conn);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (seen_ == *seen) return {};
  // Column 4 is true for a series' master and for its exceptions, false for a single event. The
  // LIKE only narrows the rows: read_event_alarms decides which alarms a text holds.
  static const std::string alarms_sql =
      "SELECT id, account_id, calendar_id, uid, " + recur_text::rrule_input::recurs_sql("events") +
      " OR recurrence_id IS NOT NULL, recurrence_id, ical_data FROM events WHERE deleted = 0 AND "
      "ical_data LIKE '%VALARM%' AND calendar_id IN (SELECT id FROM calendars WHERE is_visible = 1 AND is_sync = 1)";
  auto stmt = conn.prepare(db::Cached{alarms_sql});
  if (!stmt) return std::unexpected(stmt.error().text());
  std::multimap<Instant, Alarm> by_instant;
  std::map<std::pair<std::string, std::string>, SeriesRows> series;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    const auto alarms = caldav::ical::read_event_alarms(stmt->column_text_view(6), stmt->column_optional_text(5));
    for (const auto& trigger : alarms.triggers) {
      if (trigger.anchor != caldav::ical::EventTrigger::Anchor::instant) continue;
      Alarm alarm{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                  stmt->column_int(4) != 0, to_micros(trigger.at)};
      if (!writable_instant(alarm.at)) continue;
      // Must precede the emplace below, which moves the alarm's strings away. Two alarms of one
      // row at the same instant make one entry in this set but two in by_instant;
      // owned_instant_candidates drops the second.
      if (alarm.of_series) series[{alarm.calendar_id, alarm.uid}][alarm.row_id].insert(alarm.at);
      by_instant.emplace(alarm.at, std::move(alarm));
    }
  }
  // Owners follow their account's writes; switching a calendar on or off moves no occurrence.
  const auto written_since = [&](const std::string& account) {
    // Reads the former counters through seen_, so it may run only when seen_ holds a value and
    // before it is replaced at the end. An account missing on either side counts as written.
    const auto before = seen_->writes.find(account), now = seen->writes.find(account);
    return before == seen_->writes.end() || now == seen->writes.end() || before->second != now->second;
  };
  if (!seen_ || seen_->zone != seen->zone)
    owners_.clear();
  else
    std::erase_if(owners_, [&](const auto& entry) { return written_since(std::get<0>(entry.first)); });
  // A write may have taken the ledger's rows of its events with it (an edit does): their alarms are read again. A
  // zone changes no instant.
  if (!seen_)
    settled_.clear();
  else
    std::erase_if(settled_, [&](const OwnerKey& key) { return written_since(std::get<0>(key)); });
  by_instant_ = std::move(by_instant);
  series_ = std::move(series);
  seen_ = std::move(*seen);
  return {};
}

std::optional<std::optional<InstantAlarmIndex::Owner>> InstantAlarmIndex::known_owner(const Alarm& alarm) {
  std::lock_guard lock(mutex_);
  const auto found = owners_.find(key_of(alarm));
  if (found == owners_.end()) return std::nullopt;
  return found->second;
}

// An empty owner is stored too, so an alarm without an occurrence is not searched for again at
// each pass. The counter counts calls, not distinct alarms: placing one again after a write adds
// one more.
void InstantAlarmIndex::keep_owner(const Alarm& alarm, std::optional<Owner> owner) {
  std::lock_guard lock(mutex_);
  owners_.insert_or_assign(key_of(alarm), std::move(owner));
  ++owners_placed_;
}

std::size_t InstantAlarmIndex::owners_placed() {
  std::lock_guard lock(mutex_);
  return owners_placed_;
}

void InstantAlarmIndex::settle(Instant now, const std::set<LedgerKey>& settled) {
  // The occurrence start is dropped from the ledger keys, since the owner of such an alarm can
  // change while its instant does not. The calendar is not in the key either, so the same UID and
  // instant in two calendars of one account are settled together.
  std::set<std::tuple<std::string, std::string, std::int64_t>> rung;
  for (const auto& [account, uid, begin, millis] : settled) rung.emplace(account, uid, millis);
  std::lock_guard lock(mutex_);
  for (auto it = by_instant_.lower_bound(now - kLatenessLimit); it != by_instant_.end() && it->first <= now; ++it) {
    const Alarm& alarm = it->second;
    // The index holds microseconds, the ledger milliseconds: an alarm at 12:00:00.123456 is looked
    // up as 12:00:00.123.
    const auto millis = duration_cast<milliseconds>(alarm.at.time_since_epoch()).count();
    if (rung.contains({alarm.account_id, alarm.uid, millis})) settled_.insert(key_of(alarm));
  }
  // Those past the limit are read no more anyway.
  std::erase_if(settled_, [&](const OwnerKey& key) { return std::get<3>(key) < now - 2 * kLatenessLimit; });
}

std::expected<InstantAlarmIndex::Found, std::string> InstantAlarmIndex::within(db::Connection& conn, Instant from,
                                                                               Instant to) {
  // Held across the read and the scan, so both work on one state of the maps. The result holds
  // copies, usable once the lock is gone.
  std::lock_guard lock(mutex_);
  auto read = read_all(conn);
  if (!read) return std::unexpected(std::move(read.error()));
  Found found;
  auto it = by_instant_.lower_bound(from);
  for (; it != by_instant_.end() && it->first <= to; ++it) {
    if (settled_.contains(key_of(it->second))) continue;
    found.alarms.push_back(it->second);
    const std::pair key{it->second.calendar_id, it->second.uid};
    if (it->second.of_series && !found.series.contains(key)) found.series.emplace(key, series_.at(key));
  }
  if (it != by_instant_.end()) found.next = it->first;
  return found;
}

namespace {

// A single event's alarm is owned by its one occurrence.
std::expected<std::optional<InstantAlarmIndex::Owner>, std::string> single_owner(
    db::Connection& conn, const InstantAlarmIndex::Alarm& alarm) {
  auto stmt = conn.prepare(db::Cached{
      "SELECT begin_time, end_time FROM instances WHERE event_id = ? ORDER BY begin_time LIMIT 1"});
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(alarm.row_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::optional<InstantAlarmIndex::Owner>{};
  return InstantAlarmIndex::Owner{stmt->column_text(0), stmt->column_text(1), alarm.row_id, std::nullopt};
}

// A series' alarm is owned by the occurrence that `alarm_owner` names among those whose rows hold it.
std::expected<std::optional<InstantAlarmIndex::Owner>, std::string> series_owner(
    db::Connection& conn, const InstantAlarmIndex::Alarm& alarm, const InstantAlarmIndex::SeriesRows& rows_of_series) {
  auto stmt = conn.prepare(db::Cached{master_sql()});
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(alarm.calendar_id, alarm.uid);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::optional<InstantAlarmIndex::Owner>{};  // an exception whose series is gone rings nothing
  auto master = storage::event_from_row(*stmt);
  if (!master) return std::unexpected(std::move(master.error()));
  // The row is copied into master before the reset lets go of it, and the reset ends this read
  // before owner_occurrence uses the same connection.
  if (auto reset = stmt->reset(); !reset) return std::unexpected(reset.error().text());
  const std::string master_id = master->id;
  // An occurrence is judged by its own row: the exception's if it has one, else the master's. When
  // the master holds the alarm but the exception's text does not, the exception's occurrence
  // cannot own it.
  const auto carries = [&](const recurrence::ExpandedInstance& occurrence) {
    const auto held = rows_of_series.find(occurrence.exception_event_id.value_or(master_id));
    return held != rows_of_series.end() && held->second.contains(alarm.at);
  };
  // The owner is sought by whole seconds while carries compares the full instant: 12:00:00.75 is
  // passed as 12:00:00 but looked up in the row's set with its fraction.
  auto owner = alarm_owner::owner_occurrence(conn, *master, floor<seconds>(alarm.at), carries);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!*owner) return std::optional<InstantAlarmIndex::Owner>{};
  const auto& o = **owner;
  return InstantAlarmIndex::Owner{o.begin_time, o.end_time, master_id, o.exception_event_id};
}

}  // namespace

std::expected<OwnedInstants, std::string> owned_instant_candidates(db::Connection& conn, InstantAlarmIndex& index,
                                                                   Instant now) {
  auto found = index.within(conn, now - kLatenessLimit, now);
  if (!found) return std::unexpected(std::move(found.error()));
  OwnedInstants out{{}, found->next};
  if (found->alarms.empty()) return out;
  nlohmann::json rows = nlohmann::json::array();
  // An alarm that the master and an exception both hold (an exception repeating its master's) rings once.
  std::set<std::tuple<std::string, std::string, Instant>> placed;
  for (const auto& alarm : found->alarms) {
    if (!placed.emplace(alarm.calendar_id, alarm.uid, alarm.at).second) continue;
    auto owner = index.known_owner(alarm);
    if (!owner) {
      auto placed_now = alarm.of_series ? series_owner(conn, alarm, found->series.at({alarm.calendar_id, alarm.uid}))
                                        : single_owner(conn, alarm);
      if (!placed_now) return std::unexpected(std::move(placed_now.error()));
      // Kept at once, so owners already placed are not expanded again if a later alarm in this
      // loop fails.
      index.keep_owner(alarm, *placed_now);
      owner = std::move(*placed_now);
    }
    if (!*owner) continue;
    const auto& o = **owner;
    const std::int64_t at_seconds = duration_cast<seconds>(alarm.at.time_since_epoch()).count();
    rows.push_back(nlohmann::json::array({o.begin_time, o.end_time, o.event_id,
                                          o.exception_event_id ? nlohmann::json(*o.exception_event_id) : nlohmann::json(),
                                          at_seconds}));
  }
  // Without the replace handler, dump throws on a string that is not valid UTF-8; with it the bad
  // bytes become U+FFFD.
  auto listed = list_owned_instances(conn, rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!listed) return std::unexpected(std::move(listed.error()));
  out.candidates = std::move(*listed);
  return out;
}

}  // namespace brimlet::calendar::reminders
