#include "calendar/listing.h"

#include "calendar/db_failure.h"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "caldav/ical/alarms.h"
#include "caldav/ical/text_input.h"
#include "calendar/alarm_owner.h"
#include "config/environment.h"
#include "calendar/conference.h"
#include "calendar/coverage.h"
#include "calendar/listing_text.h"
#include "calendar/listing_window.h"
#include "calendar/models_json.h"
#include "calendar/recur_text/parse.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/recurrence/cut_series.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/events.h"
#include "calendar/storage/mappers.h"
#include "db/sqlite.h"
#include "logging/log.h"

#include <fmt/core.h>

namespace brimlet::calendar::listing {
namespace {

using namespace std::chrono;
constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::coverage";

sys_seconds add_months(sys_seconds at, int delta) {
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const year_month target = year_month{ymd.year(), ymd.month()} + months{delta};
  if (!target.ok() || target.year() < year{1} || target.year() > year{9999}) return at;
  auto d = ymd.day();
  const auto last = year_month_day_last{target.year(), month_day_last{target.month()}}.day();
  if (d > last) d = last;
  return sys_days{year_month_day{target.year(), target.month(), d}} + (at - day);
}

coverage::CoverageRange ordered(sys_seconds a, sys_seconds b) { return {std::min(a, b), std::max(a, b)}; }

// The new window: the request widened by 6 months each way joined with the current window, kept within 24 months
// either side of the request's midpoint once the union spans more than 48 months. A request wider than 48 months
// gets the 48 months from its start: the part a view shows first, listed without a gap.
coverage::CoverageRange grown(const coverage::CoverageRange& requested, const coverage::CoverageRange& current) {
  if (const auto most = add_months(requested.start, 48); most < requested.end && most > requested.start)
    return {requested.start, most};
  const auto widened = ordered(add_months(requested.start, -6), add_months(requested.end, 6));
  const coverage::CoverageRange joined{std::min(widened.start, current.start), std::max(widened.end, current.end)};
  if (add_months(joined.start, 48) >= joined.end) return joined;
  const auto midpoint = requested.start + (requested.end - requested.start) / 2;
  const auto capped = ordered(add_months(midpoint, -24), add_months(midpoint, 24));
  const coverage::CoverageRange meet{std::max(joined.start, capped.start), std::min(joined.end, capped.end)};
  if (meet.start > meet.end) return capped;
  return meet;
}

// The listing reads in two statements on one connection, so both see one snapshot. The first walks the window's
// instances through the covering window index alone, in start order: "INDEXED BY" keeps the walk on it whatever the
// statistics (on a store analysed while empty the planner would start from the account's events). The second
// reads an occurrence's event, and its exception's row, once for every event (or exception) the window shows,
// instead of once for every occurrence: a busy month lists each series some ten times, and the two lookups of an
// event by its key were a third of the listing.
// How many instances start in the window's range, from the same index: an upper bound of the rows listed, which
// sizes the answer's text once instead of growing it (and copying it) several times over a busy month.
constexpr const char* kWindowStarts =
    "SELECT COUNT(*) FROM instances INDEXED BY idx_instances_window WHERE begin_time < ? AND begin_time >= ?";

// The walk takes starts before ?1 (the end, widened for stored forms other than UTC) and from ?2, and ends after ?5
// (the start, widened the same way); a row of two UTC times of the store's form must meet ?3 and ?4 (the bounds in
// that form), which it does exactly when its instants do; any other row is left to the instant comparison after
// the step.
constexpr const char* kWindowInstances =
    "SELECT i.id as instance_id, i.event_id, i.begin_time, i.end_time, i.exception_event_id, i.recurrence_id\n"
    "FROM instances i INDEXED BY idx_instances_window\n"
    "WHERE i.begin_time < ?1 AND i.begin_time >= ?2 AND i.end_time > ?5\n"
    "AND ((i.begin_time < ?3 AND (i.end_time > ?4 OR (i.begin_time = i.end_time AND i.end_time >= ?4)))\n"
    "OR substr(i.begin_time, 20) <> 'Z' OR substr(i.end_time, 20) <> 'Z')\n"
    "ORDER BY i.begin_time";

// An occurrence's members from its event (?1) and its exception's row (?2, none for a plain occurrence), when the
// event is the account's (?3) and not deleted; whether its calendar is shown is the caller's check. The last column
// tells a series (a rule, or dates of its own) from a single event.
const std::string& occurrence_event_sql() {
  static const std::string sql =
      "SELECT e.uid, e.calendar_id, COALESCE(ex.summary, e.summary) as summary, "
      "COALESCE(ex.description, e.description) as description, COALESCE(ex.location, e.location) as location, "
      "COALESCE(ex.status, e.status) as status, e.all_day, e.rrule, "
      "COALESCE(ex.event_timezone, e.event_timezone) as event_timezone, COALESCE(ex.organizer, e.organizer) as organizer, "
      "COALESCE(ex.organizer_cn, e.organizer_cn) as organizer_cn, COALESCE(ex.color, e.color) as color, "
      "COALESCE(ex.transp, e.transp) as transp, COALESCE(ex.classification, e.classification) as classification, "
      "COALESCE(ex.sequence, e.sequence) as sequence, COALESCE(ex.attendees_json, e.attendees_json) as attendees_json, "
      "CASE WHEN ?2 IS NOT NULL THEN ex.self_partstat ELSE e.self_partstat END as self_partstat, "
      "e.dtstart as master_begin_time, "
      "e.event_timezone as master_begin_time_tz, COALESCE(ex.ical_data, e.ical_data) as alarm_ical_data, "
      "COALESCE(ex.recurrence_id, e.recurrence_id) as alarm_recurrence_id, "
      "COALESCE(ex.alarms_json, e.alarms_json) as alarm_alarms_json, " +
      recur_text::rrule_input::recurs_sql("e") + " as recurs\n"
      "FROM events e INDEXED BY sqlite_autoindex_events_1\n"
      "LEFT JOIN events ex INDEXED BY sqlite_autoindex_events_1 ON ex.id = ?2\n"
      "WHERE e.id = ?1 AND e.account_id = ?3 AND e.deleted = 0";
  return sql;
}

// The calendars whose events the listing shows, with the members it writes from them.
constexpr std::string_view kShownCalendars =
    "SELECT id, color, name FROM calendars WHERE is_visible = 1 AND is_sync = 1";

// A calendar's members as text, by calendar id.
using CalendarMembers = std::unordered_map<std::string, std::string>;

db::DbResult<CalendarMembers> shown_calendar_members(db::Connection& conn) {
  auto stmt = conn.prepare(db::Cached{kShownCalendars});
  if (!stmt) return std::unexpected(stmt.error());
  CalendarMembers out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string members;
    listing_text::MemberWriter item(members, true);
    item.text("calendar_color", stmt->column_text(1));
    item.text("calendar_name", stmt->column_text(2));
    out.emplace(stmt->column_text(0), std::move(members));
  }
  return out;
}

// The account's longest and shortest instance, through the index on the instance length; "INDEXED BY" keeps the
// walk on it (on a store analysed while empty the planner would start from the account's events).
constexpr std::string_view kLongestInstance =
    "SELECT julianday(i.end_time) - julianday(i.begin_time) FROM instances i INDEXED BY idx_instances_length\n"
    "CROSS JOIN events e INDEXED BY sqlite_autoindex_events_1 ON i.event_id = e.id\n"
    "WHERE e.account_id = ? ORDER BY julianday(i.end_time) - julianday(i.begin_time) DESC LIMIT 1";
constexpr std::string_view kShortestInstance =
    "SELECT julianday(i.end_time) - julianday(i.begin_time) FROM instances i INDEXED BY idx_instances_length\n"
    "CROSS JOIN events e INDEXED BY sqlite_autoindex_events_1 ON i.event_id = e.id\n"
    "WHERE e.account_id = ? ORDER BY julianday(i.end_time) - julianday(i.begin_time) ASC LIMIT 1";
// The same over every account's instances.
constexpr std::string_view kLongestOfAll =
    "SELECT julianday(end_time) - julianday(begin_time) FROM instances INDEXED BY idx_instances_length\n"
    "ORDER BY julianday(end_time) - julianday(begin_time) DESC LIMIT 1";
constexpr std::string_view kShortestOfAll =
    "SELECT julianday(end_time) - julianday(begin_time) FROM instances INDEXED BY idx_instances_length\n"
    "ORDER BY julianday(end_time) - julianday(begin_time) ASC LIMIT 1";

// A text column, or null for none (or a value of another kind).
void put_text_or_null(listing_text::MemberWriter& item, std::string_view name, const db::Statement& s, int column) {
  if (const auto kind = s.column_kind(column); kind == db::Statement::Kind::null || kind == db::Statement::Kind::integer)
    item.null(name);
  else
    item.text(name, s.column_text_view(column));
}

// A series' alarms at instants of their own: each is listed on the occurrence that rings it alone, so the alarms
// of its rows are written per row, between the members before and after them.
struct RowAlarms {
  caldav::ical::EventAlarms alarms;
  std::string before, after;
  std::map<tz::Instant, std::optional<std::string>> owner_begin;  // the owning occurrence's start, by instant
};

struct EventMembers {
  std::string members;
  std::shared_ptr<RowAlarms> row_alarms;
};

// An occurrence's members from "uid" on, as text, from a row of occurrence_event_sql(): they come from its event's row
// (or its exception's) and its calendar, so they are the same for every occurrence listed and a listing writes them
// once per event (but for the alarms a series rings at instants of their own). The attendees' JSON is shared across
// events by its stored text ("[]" most of all).
EventMembers event_members(const db::Statement& s, std::unordered_map<std::string, std::string>& attendees_by_text,
                           std::string_view calendar_members) {
  auto attendees_text = s.is_null(15) ? std::string("[]") : s.column_text(15);
  auto known = attendees_by_text.find(attendees_text);
  if (known == attendees_by_text.end()) {
    const auto attendees =
        models::attendees_from_json_text(attendees_text).value_or(std::vector<models::EventAttendee>{});
    known = attendees_by_text
                .emplace(std::move(attendees_text),
                         models::attendees_to_json_array(attendees).dump(
                             -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
                .first;
  }
  std::vector<std::int64_t> alarms;
  std::shared_ptr<RowAlarms> row_alarms;
  if (const auto ical = s.column_kind(19); ical != db::Statement::Kind::null && ical != db::Statement::Kind::integer) {
    const auto recurrence_id = s.column_optional_text(20);
    auto read = caldav::ical::read_event_alarms(s.column_text_view(19), recurrence_id);
    const bool own_instants = std::any_of(read.triggers.begin(), read.triggers.end(), [](const auto& t) {
      return t.anchor == caldav::ical::EventTrigger::Anchor::instant;
    });
    if (own_instants && (read.recurring || recurrence_id))
      row_alarms = std::make_shared<RowAlarms>(RowAlarms{std::move(read), {}, {}, {}});
    else
      alarms = caldav::ical::offsets_from_start(read);
  } else if (auto json_text = s.column_optional_text(21)) {
    alarms = models::parse_alarms_json(*json_text);
  }
  std::string out;
  listing_text::MemberWriter item(out, true);
  item.text("uid", s.column_text_view(0));
  item.text("calendar_id", s.column_text_view(1));
  put_text_or_null(item, "summary", s, 2);
  put_text_or_null(item, "description", s, 3);
  put_text_or_null(item, "location", s, 4);
  item.text("status", s.column_text_view(5));
  item.boolean("all_day", s.column_int(6) != 0);
  put_text_or_null(item, "rrule", s, 7);
  put_text_or_null(item, "event_timezone", s, 8);
  put_text_or_null(item, "organizer", s, 9);
  put_text_or_null(item, "organizer_cn", s, 10);
  put_text_or_null(item, "color", s, 11);
  put_text_or_null(item, "transp", s, 12);
  put_text_or_null(item, "classification", s, 13);
  item.integer("sequence", static_cast<std::int32_t>(s.column_int(14)));
  item.raw("attendees", known->second);
  put_text_or_null(item, "self_partstat", s, 16);
  const std::size_t before_alarms = out.size();
  item.raw("alarms", listing_text::integers_text(alarms));
  const std::size_t after_alarms = out.size();
  item.written_members(calendar_members);
  put_text_or_null(item, "master_begin_time", s, 17);
  put_text_or_null(item, "master_begin_time_tz", s, 18);
  if (row_alarms) {
    row_alarms->before = out.substr(0, before_alarms);
    row_alarms->after = out.substr(after_alarms);
  }
  return {std::move(out), std::move(row_alarms)};
}

// The alarms of one occurrence of a series with alarms at instants of their own, as seconds from its start: those
// counted from its start or end, and an instant only on the occurrence that owns it.
std::string occurrence_alarms_text(db::Connection& conn, RowAlarms& row, std::string_view master_id,
                                   std::string_view begin_time) {
  std::vector<std::int64_t> out;
  const auto begin = parse_instance_ts_in(begin_time);
  for (const auto& trigger : row.alarms.triggers) {
    switch (trigger.anchor) {
      case caldav::ical::EventTrigger::Anchor::start:
        out.push_back(trigger.seconds);
        break;
      case caldav::ical::EventTrigger::Anchor::end:
        if (row.alarms.length) out.push_back(*row.alarms.length + trigger.seconds);
        break;
      case caldav::ical::EventTrigger::Anchor::instant: {
        auto owner = row.owner_begin.find(trigger.at);
        if (owner == row.owner_begin.end()) {
          auto found = alarm_owner::owner_begin_time(conn, master_id, trigger.at);
          if (!found)
            logging::warn(kTarget, "[coverage] 고유 시각 알림의 occurrence 판정 실패 — 표시 생략: {}", found.error());
          owner = row.owner_begin.emplace(trigger.at, found ? std::move(*found) : std::nullopt).first;
        }
        if (begin && owner->second == begin_time) out.push_back((trigger.at - *begin).count());
        break;
      }
    }
  }
  return listing_text::integers_text(out);
}

// What a mark of a series not listed whole says of it besides its id and where its rows stop.
std::string mark_members(const db::Statement& s) {
  std::string out;
  listing_text::MemberWriter item(out, true);
  item.text("uid", s.column_text_view(0));
  item.text("calendar_id", s.column_text_view(1));
  put_text_or_null(item, "summary", s, 2);
  return out;
}

// What an occurrence's members are written once for: its event, and its exception's row when it names one.
struct WrittenEvent {
  std::string event_id;  // as JSON text
  std::string members;
  std::shared_ptr<RowAlarms> row_alarms;  // set when its rows' alarms differ from row to row
  std::string mark;  // the members of the series' mark
  bool series = false;
};
struct OccurrenceEvents {
  std::optional<WrittenEvent> plain;  // none: the event is not listed (another account's, deleted, or hidden)
  bool plain_read = false;
  std::unordered_map<std::string, std::optional<WrittenEvent>> by_exception;
  // The series' rows in the range, its share of them, those written and the start of the first one left out.
  std::size_t in_range = 0;
  std::size_t share = std::numeric_limits<std::size_t>::max();
  std::size_t written = 0;
  bool cut = false;  // its rows are marked, and a mark follows them
  bool series = false;
  std::size_t bytes = 0, measured = 0;  // what the rows written took in the answer, and how many
  std::optional<std::string> first_skipped;  // the begin of the first row the first walk knew to be cut
  std::size_t row_bytes(std::size_t estimate) const { return measured > 0 ? bytes / measured + 1 : estimate; }
  std::optional<std::string> first_left_out;
  std::string last_written_begin;
};
// Looked up by the borrowed text of each row's event id, without a copy. Not declared noexcept, so that the table
// keeps each key's hash beside it: a lookup then never hashes a neighbour's key again to find where its bucket ends.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using EventsById = std::unordered_map<std::string, OccurrenceEvents, TextHash, std::equal_to<>>;

// The date a range's text starts with ("YYYY-MM-DD…"), if it does.
std::optional<sys_days> leading_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  const auto digits = [](std::string_view part, auto& value) {
    const auto read = std::from_chars(part.data(), part.data() + part.size(), value);
    return read.ec == std::errc{} && read.ptr == part.data() + part.size();
  };
  if (!digits(text.substr(0, 4), y) || !digits(text.substr(5, 2), m) || !digits(text.substr(8, 2), d))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{m}, day{d}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// The occurrences one answer lists of the series too dense for the coverage window, all of them together, and of
// any one: a bound of the answer, not of the range's length, so that a listing of months or years stays a small
// part of a frame beside the ordinary events it lists whole (a row is some 700 bytes). One series alone keeps more
// than a day of one a minute.
constexpr std::size_t kCutOccurrencesPerAnswer = 4000;
constexpr std::size_t kMostCutOccurrencesPerSeries = 2000;

std::size_t cut_occurrences_per_series(std::size_t series) {
  return std::clamp<std::size_t>(kCutOccurrencesPerAnswer / std::max<std::size_t>(series, 1), 1,
                                 kMostCutOccurrencesPerSeries);
}

// How long a listing waits for an expansion under way (a pass's, or another listing's): a short one ends within
// it, one over the events of a large first sync takes minutes.
constexpr milliseconds kShortHold{100};

// The series whose rows may not hold the request, expanded for it (under the account's growth lock, so that a
// pass does not write the window's rows between), each up to its share of the answer's bound: the ids of those it
// cut, which list their first occurrences and say so. While an expansion holds the lock past a short hold, a
// series its rows do not serve is marked as cut where the request starts, to be listed once the expansion ends.
asio::awaitable<std::expected<std::unordered_set<std::string>, std::string>> expand_cut_series(
    db::pool::PoolHandle pool, std::string account_id, std::string start, std::string end) {
  std::unordered_set<std::string> cut;
  if (recurrence::cut_series_of(account_id).empty()) co_return cut;
  const auto a = recur_text::parse::parse_range_datetime_to_utc(start);
  const auto b = recur_text::parse::parse_range_datetime_to_utc(end);
  if (!a || !b) co_return cut;
  const auto [from, to] = ordered(*a, *b).to_ical();
  auto entry = coverage::account_entry(account_id);
  auto guard = co_await entry->lock.lock_for(kShortHold);
  // The series still the account's, which share the answer's bound; one deleted since leaves the list.
  std::vector<std::pair<recurrence::CutSeries, models::Event>> dense;
  for (const auto& series : recurrence::cut_series_of(account_id)) {
    auto event = co_await storage::get_event(pool, series.event_id);
    if (!event) co_return std::unexpected(std::move(event.error()));
    if (!*event || (*event)->deleted || (*event)->recurrence_id || (*event)->account_id != account_id) {
      recurrence::note_expansion(account_id, series.event_id, false);
      continue;
    }
    dense.emplace_back(series, std::move(**event));
  }
  const std::size_t limit = cut_occurrences_per_series(dense.size());
  for (auto& [series, event] : dense) {
    if (series.serves(from, to, limit)) {
      if (series.held->cut) cut.insert(series.event_id);
      continue;
    }
    if (!guard) {
      cut.insert(series.event_id);
      continue;
    }
    auto truncated = co_await recurrence::expand_series_for_listing(pool, std::move(event), from, to, limit);
    if (!truncated) co_return std::unexpected(std::move(truncated.error()));
    if (*truncated) {
      logging::warn(kTarget, "[coverage] account={} 이벤트 {} 의 {} ~ {} occurrence 가 상한을 넘어 앞부분만 표시",
                    account_id, series.event_id, from, to);
      cut.insert(series.event_id);
    }
    recurrence::note_listed(account_id, series.event_id, from, to, *truncated, limit);
  }
  co_return cut;
}

// The account's series of the shown calendars with an occurrence between the end of the stored window and `end`: a
// range wider than one window leaves those occurrences out, so its answer names the series.
asio::awaitable<std::expected<std::unordered_map<std::string, std::string>, std::string>> series_beyond_window(
    db::pool::PoolHandle pool, std::string account_id, std::string end) {
  std::unordered_map<std::string, std::string> out;
  const auto until = recur_text::parse::parse_range_datetime_to_utc(end);
  if (!until) co_return out;
  const auto from = coverage::expansion_range_for(account_id).end;
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT " + std::string(storage::kEventLightColumns) +
      " FROM events WHERE account_id = ? AND " + recur_text::rrule_input::recurs_sql("events") +
      " AND deleted = 0 AND recurrence_id IS NULL AND "
      "calendar_id IN (SELECT id FROM calendars WHERE is_visible = 1 AND is_sync = 1)"});
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(account_id);
  std::vector<models::Event> masters;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    auto event = storage::event_from_row(*stmt);
    if (!event) co_return std::unexpected(std::move(event.error()));
    masters.push_back(std::move(*event));
  }
  auto occurring = recurrence::first_occurrences_on_conn(conn->get(), masters, from, *until);
  if (!occurring) co_return std::unexpected(std::move(occurring.error()));
  const std::string window_end = storage::format_utc_z(from);
  for (auto& found : *occurring)
    out.emplace(std::move(found.event_id), found.begin ? storage::format_utc_z(*found.begin) : window_end);
  co_return out;
}

}  // namespace

std::string_view instance_window_statement() { return kWindowInstances; }

WindowBinds instance_window_binds(std::string_view start, std::string_view end, std::string lower,
                                  const std::optional<listing_window::Window>& window) {
  if (!window) return {std::string(end), std::move(lower), std::string(end), std::string(start), std::string()};
  // Bounds with a fraction of a second have no exact form of the store's: every row then goes to the instants.
  const bool exact = !window->start_z.empty() && !window->end_z.empty();
  return {window->ends_before, std::move(lower), exact ? window->end_z : window->ends_before,
          exact ? window->start_z : window->starts_after, window->starts_after};
}
std::string_view occurrence_event_statement() { return occurrence_event_sql(); }

asio::awaitable<std::expected<bool, std::string>> ensure_covered(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string start, std::string end) {
  const auto a = recur_text::parse::parse_range_datetime_to_utc(start);
  const auto b = recur_text::parse::parse_range_datetime_to_utc(end);
  if (!a || !b) {
    logging::warn(kTarget, "[coverage] account={} range 파싱 실패로 커버리지 판정 생략 (start={}, end={})", account_id, start,
                  end);
    co_return true;
  }
  const auto requested = ordered(*a, *b);
  if (coverage::is_covered(account_id, requested)) co_return true;
  auto entry = coverage::account_entry(account_id);
  // Past a short hold of an expansion under way the listing answers from the rows stored so far; the next one after
  // it is whole again.
  auto guard = co_await entry->lock.lock_for(kShortHold);
  if (!guard) {
    const auto stored = coverage::expansion_range_for(account_id);
    logging::info(kTarget, "[coverage] account={} 확장 진행 중 — 저장된 행으로 응답 (요청 {} ~ {})", account_id, start, end);
    co_return stored.start <= requested.start && stored.end >= requested.end;
  }
  if (coverage::is_covered(account_id, requested)) co_return true;
  const auto window = grown(requested, coverage::expansion_range_for(account_id));
  const bool whole = window.start <= requested.start && window.end >= requested.end;
  // A range wider than one window gets the window it can have; once that is expanded, the same range asks no more.
  if (!whole && coverage::is_covered(account_id, window)) co_return false;
  const auto [window_start, window_end] = window.to_ical();
  logging::info(kTarget, "[coverage] account={} 커버리지 확대 {} ~ {} (요청 {} ~ {})", account_id, window_start, window_end,
                start, end);
  const auto began = steady_clock::now();
  // Its own window is expanded whole before it answers (in slices of a bounded hold, so writers go between): a
  // listing of a covered range lists every row.
  auto done = co_await coverage::expand_locked(pool, account_id, window, false);
  if (!done) co_return std::unexpected(done.error());
  logging::info(kTarget, "[coverage] account={} 확대 완료 — {}ms · instances {}건 (폭 {}일)", account_id,
                duration_cast<milliseconds>(steady_clock::now() - began).count(), *done,
                duration_cast<days>(window.end - window.start).count());
  co_return whole;
}

db::DbResult<std::string> instance_starts_lower_bound(db::Connection& conn, std::optional<std::string_view> account_id,
                                                      std::string_view start) {
  const auto start_day = leading_date(start);
  if (!start_day) return std::string();
  // The account's first instance on the length index, longest or shortest first (for a single account, the index's
  // first entry): none when it has none, a null length when a time of it cannot be read.
  struct Edge {
    bool found = false;
    std::optional<double> length;
  };
  auto edge = [&](bool longest_first) -> db::DbResult<Edge> {
    const auto sql = account_id ? (longest_first ? kLongestInstance : kShortestInstance)
                                : (longest_first ? kLongestOfAll : kShortestOfAll);
    auto stmt = conn.prepare(db::Cached{sql});
    if (!stmt) return std::unexpected(stmt.error());
    if (account_id) stmt->bind_all(std::string(*account_id));
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Edge{};
    if (stmt->is_null(0)) return Edge{true, std::nullopt};
    return Edge{true, stmt->column_double(0)};
  };
  // Nulls come first in ascending order: an unreadable length leaves the starts unbounded.
  auto shortest = edge(false);
  if (!shortest) return std::unexpected(shortest.error());
  if (!shortest->found || !shortest->length) return std::string();
  auto longest = edge(true);
  if (!longest) return std::unexpected(longest.error());
  if (!longest->length) return std::string();
  // Two days more: texts written with another offset, or with none, sort up to 14 hours away from their instant,
  // and only the dates are compared.
  const double span_days = std::max(0.0, std::ceil(*longest->length)) + 2;
  if (span_days > 3'000'000) return std::string();
  const sys_days bound = *start_day - days{static_cast<int>(span_days)};
  const year_month_day ymd{bound};
  if (ymd.year() < year{0}) return std::string();
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The answer is sized after this many rows, within a bound: a store with many accounts counts starts that are not
// the account's, and only the bytes written are ever touched.
constexpr std::size_t kRowsBeforeSizing = 64;
constexpr std::size_t kMostReservedBytes = std::size_t{64} << 20;

namespace {

// The most rows each series lists when together they would take more than `budget` bytes: the same number for every
// series that has more, and all of its rows for one that has fewer (one at least), each row counted at its
// series' size.
struct SeriesDemand {
  OccurrenceEvents* entry;
  std::size_t row_bytes;
};
// None (the most a count holds) when every row fits.
std::size_t series_share(const std::vector<SeriesDemand>& demands, std::size_t budget) {
  const auto bytes_at = [&](std::size_t share) {
    std::size_t total = 0;
    for (const auto& d : demands) total += std::min(d.entry->in_range, share) * d.row_bytes;
    return total;
  };
  std::size_t most = 0;
  for (const auto& d : demands) most = std::max(most, d.entry->in_range);
  if (bytes_at(most) <= budget) return std::numeric_limits<std::size_t>::max();
  std::size_t low = 1, high = most;  // the share is the largest one within the budget, and one at least
  while (low < high) {
    const std::size_t mid = low + (high - low + 1) / 2;
    if (bytes_at(mid) <= budget)
      low = mid;
    else
      high = mid - 1;
  }
  return low;
}
void share_series_rows(std::vector<SeriesDemand>& demands, std::size_t budget) {
  const std::size_t low = series_share(demands, budget);
  if (low == std::numeric_limits<std::size_t>::max()) return;
  for (auto& d : demands) {
    d.entry->share = low;
    if (d.entry->in_range > low) d.entry->cut = true;
  }
}

// A row's own members (its ids and times), beside its event's: what a row adds to them, at most.
constexpr std::size_t kRowOwnBytes = 256;
// A mark's own members (its flag and where its rows stop), beside its series' id and names.
constexpr std::size_t kMarkOwnBytes = 96;
// The series together take at most this part of an answer.
constexpr std::size_t kAnswerPerSeriesShare = 8;
// How many rows the first walk writes between two looks at the share the series have so far.
constexpr std::size_t kRowsBetweenShares = 512;

// Read at each listing, so that a test may shrink it for a few hundred rows.
std::size_t listing_answer_bytes() {
  return static_cast<std::size_t>(
      config::integer_from_environment("BRIMLET_LISTING_ANSWER_BYTES", 4096).value_or(kAnswerBytes));
}

// A stored begin in the store's UTC form, whatever form it was stored in (a date or floating time in the viewer's
// zone), so that a mark's `rows_end` reads the same in every answer; the text itself when it does not read.
std::string utc_z_of(const std::string& begin, const tz::Zone& viewer) {
  if (begin.size() == 20 && begin[10] == 'T' && begin[19] == 'Z') return begin;
  if (const auto at = listing_window::stored_instant(begin, viewer)) return storage::format_utc_z(floor<seconds>(*at));
  return begin;
}

// The UTC text one second after a stored start of the store's form, or the text itself for another form.
std::string second_after(const std::string& begin) {
  if (begin.size() != 20 || begin[19] != 'Z') return begin;
  if (auto at = listing_window::stored_instant(begin, tz::Zone::utc()))
    return storage::format_utc_z(floor<seconds>(*at) + seconds{1});
  return begin;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> list_event_instances_text(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 std::string start, std::string end,
                                                                                 SeriesBounds bounds) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto lower = instance_starts_lower_bound(conn->get(), account_id, start);
  if (!lower) co_return fail(lower.error());
  // The statement narrows the walk down by text; whether a row is listed is decided on its instants below. Bounds
  // that do not read as times are compared as texts, as received.
  const tz::Zone viewer = tz::local_zone();
  const auto window = listing_window::window_of(start, end, viewer);
  const auto binds = instance_window_binds(start, end, *lower, window);
  auto walk = conn->get().prepare(db::Cached{kWindowInstances});
  if (!walk) co_return fail(walk.error());
  auto occurrence_event = conn->get().prepare(db::Cached{occurrence_event_sql()});
  if (!occurrence_event) co_return fail(occurrence_event.error());
  auto starts = db::query_int(conn->get(), db::Cached{kWindowStarts}, binds.end, binds.lower);
  if (!starts) co_return fail(starts.error());
  const auto most_rows = static_cast<std::size_t>(std::max<std::int64_t>(starts->value_or(0), 0));
  const std::size_t answer_bound = listing_answer_bytes();
  EventsById events;
  std::unordered_map<std::string, std::string> attendees_by_text;
  CalendarMembers calendars;
  bool calendars_read = false;
  // The event's members (with its exception's, when `exception_id` names one), read and written the first time
  // they are needed; none when the event is not listed.
  auto read_event = [&](std::string_view event_id,
                        const std::optional<std::string>& exception_id) -> db::DbResult<std::optional<WrittenEvent>> {
    if (!calendars_read) {
      // Read while the walk holds its read snapshot, so the rows and the calendars agree.
      auto shown = shown_calendar_members(conn->get());
      if (!shown) return std::unexpected(shown.error());
      calendars = std::move(*shown);
      calendars_read = true;
    }
    auto& e = *occurrence_event;
    e.bind(1, event_id);
    e.bind(2, exception_id);
    e.bind(3, account_id);
    auto row = e.step();
    if (!row) return std::unexpected(row.error());
    std::optional<WrittenEvent> written;
    if (*row) {
      // Only events of the shown calendars are listed; the list was read in this snapshot.
      if (const auto calendar = calendars.find(e.column_text(1)); calendar != calendars.end()) {
        WrittenEvent event;
        listing_text::append_string(event.event_id, event_id);
        event.series = e.column_int(22) != 0;
        auto members = event_members(e, attendees_by_text, calendar->second);
        event.members = std::move(members.members);
        event.row_alarms = std::move(members.row_alarms);
        if (event.series) event.mark = mark_members(e);  // only a series is ever marked
        written = std::move(event);
      }
    }
    if (auto reset = e.reset(); !reset) return std::unexpected(reset.error());
    return written;
  };
  auto entry_of = [&](std::string_view event_id) -> OccurrenceEvents& {
    auto known = events.find(event_id);
    if (known == events.end()) known = events.emplace(std::string(event_id), OccurrenceEvents{}).first;
    return known->second;
  };
  auto read_plain = [&](std::string_view event_id) -> db::DbResult<const WrittenEvent*> {
    auto known = events.find(event_id);
    if (known == events.end()) known = events.emplace(std::string(event_id), OccurrenceEvents{}).first;
    OccurrenceEvents& entry = known->second;
    if (!entry.plain_read) {
      auto read = read_event(known->first, std::nullopt);
      if (!read) return std::unexpected(read.error());
      entry.plain = std::move(*read);
      entry.plain_read = true;
    }
    return entry.plain ? &*entry.plain : nullptr;
  };
  for (const auto& id : bounds.cut_by_expansion) entry_of(id).cut = true;
  for (const auto& [id, stop] : bounds.beyond_window) entry_of(id).cut = true;

  // One walk writes the answer. Most listings fit whole, and that walk is the only one. One that does not (a series
  // over its share, or more rows than the answer holds) is placed again with the shares and the stop of the events
  // without a mark of their own decided from what the walk counted: from the rows the walk wrote, which it keeps as
  // long as they stay within the bound, or else by walking the rows again.
  std::string out = "[";
  out.reserve(std::size_t{64} << 10);
  bool first = true;
  bool deciding = true;
  std::optional<std::string> rest_stop;  // the first begin of an event without a mark of its own left out
  std::size_t rest_budget = std::numeric_limits<std::size_t>::max(), rest_written = 0;
  // The rows of the events without a mark of their own that begin at the begin written last (offset, length): a
  // stop at that begin takes them out again, so that none from where the answer says they stop is listed.
  std::string rest_begin;
  std::vector<std::pair<std::size_t, std::size_t>> rest_group;
  // Puts one row into the answer, `write` appending its text with the flag given; whether it was kept.
  auto place = [&](OccurrenceEvents& entry, std::string_view begin_time, const auto& write) {
    if (!deciding) {
      if (entry.written >= entry.share) {
        if (!entry.first_left_out) entry.first_left_out = std::string(begin_time);
        return false;
      }
      if (!entry.cut && rest_stop) return false;
    }
    const std::size_t row_start = out.size();
    if (!first) out += ',';
    write(entry.cut);
    const std::size_t row_bytes = out.size() - row_start;
    if (deciding) {
      entry.bytes += row_bytes;
      ++entry.measured;
    } else if (!entry.cut) {
      if (rest_written + row_bytes > rest_budget) {
        // The answer is full: the events without a mark of their own stop at this begin, the rows at it included.
        out.resize(row_start);
        if (begin_time == rest_begin) {
          for (auto at = rest_group.rbegin(); at != rest_group.rend(); ++at) out.erase(at->first, at->second);
        }
        rest_group.clear();
        rest_stop = std::string(begin_time);
        if (out.size() > 1 && out[1] == ',') out.erase(1, 1);
        first = out.size() == 1;
        return false;
      }
      rest_written += row_bytes;
      if (begin_time != rest_begin) {
        rest_begin = std::string(begin_time);
        rest_group.clear();
      }
      rest_group.emplace_back(row_start, row_bytes);
    }
    first = false;
    ++entry.written;
    if (entry.cut) entry.last_written_begin = std::string(begin_time);
    return true;
  };
  // The rows the first walk wrote, to be placed again without a second walk: where each one's text and begin stand.
  struct WrittenRow {
    OccurrenceEvents* entry;
    std::size_t text, length, begin, begin_length;
  };
  std::vector<WrittenRow> written_rows;
  bool rows_kept = true;  // every listed row is in `written_rows`
  constexpr std::string_view kBeginMember = ",\"begin_time\":\"";

  const std::size_t series_budget = answer_bound / kAnswerPerSeriesShare;
  std::size_t series_written = 0, since_share = 0;
  std::size_t share_so_far = std::numeric_limits<std::size_t>::max();
  // The walk over the rows: the first one counts and writes, a second one (only when the first could not keep its
  // rows) places them by what was decided.
  auto walk_rows = [&]() -> db::DbResult<void> {
    std::size_t rows_written = 0;
    walk->bind_all(binds.narrowing_end, binds.lower, binds.end, binds.start, binds.narrowing_start);
    while (true) {
      auto row = walk->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const auto& s = *walk;
      // Each column is read once a row where it can be: every read of a serialised connection's row takes its
      // lock. The times are read again after the row's event was read, which steps another statement of the
      // connection.
      std::string_view begin_time = s.column_text_view(2), end_time = s.column_text_view(3);
      const bool listed = window ? listing_window::listed(begin_time, end_time, *window, viewer)
                                 : listing_window::listed_as_text(begin_time, end_time, start, end);
      if (!listed) continue;
      const std::string_view event_id = s.column_text_view(1);
      auto known = events.find(event_id);
      if (known == events.end()) known = events.emplace(std::string(event_id), OccurrenceEvents{}).first;
      OccurrenceEvents& entry = known->second;
      if (!deciding && (entry.written >= entry.share || (!entry.cut && rest_stop))) {
        place(entry, begin_time, [](bool) {});
        continue;
      }
      const WrittenEvent* written = nullptr;
      bool event_read = false;
      const auto exception_kind = s.column_kind(4);
      if (exception_kind == db::Statement::Kind::null) {
        if (!entry.plain_read) {
          event_read = true;
          auto read = read_event(known->first, std::nullopt);
          if (!read) return std::unexpected(read.error());
          entry.plain = std::move(*read);
          entry.plain_read = true;
        }
        if (entry.plain) written = &*entry.plain;
      } else {
        std::string exception_id = s.column_text(4);
        auto by_exception = entry.by_exception.find(exception_id);
        if (by_exception == entry.by_exception.end()) {
          event_read = true;
          auto read = read_event(known->first, exception_id);
          if (!read) return std::unexpected(read.error());
          by_exception = entry.by_exception.emplace(std::move(exception_id), std::move(*read)).first;
        }
        if (by_exception->second) written = &*by_exception->second;
      }
      if (written == nullptr) continue;
      if (event_read) {
        begin_time = s.column_text_view(2);
        end_time = s.column_text_view(3);
      }
      if (deciding) {
        ++entry.in_range;
        if (out.size() > answer_bound) {
          rows_kept = false;  // counted only: the rows are walked again
          continue;
        }
        // A row past the share the series already have is cut whatever comes (more rows only lower the share):
        // counted, not written.
        if (written->series && entry.in_range > share_so_far) {
          if (!entry.first_skipped) entry.first_skipped = std::string(begin_time);
          continue;
        }
      }
      std::size_t text_at = 0, begin_at = 0;
      place(entry, begin_time, [&](bool cut) {
        text_at = out.size();
        listing_text::ObjectWriter item(out);
        item.integer("instance_id", s.column_int(0));
        item.raw("event_id", written->event_id);
        begin_at = out.size() + kBeginMember.size();
        item.text("begin_time", begin_time);
        item.text("end_time", end_time);
        if (exception_kind == db::Statement::Kind::null || exception_kind == db::Statement::Kind::integer)
          item.null("exception_event_id");
        else
          item.text("exception_event_id", s.column_text_view(4));
        put_text_or_null(item, "recurrence_id", s, 5);
        if (written->row_alarms) {
          const std::string begin(begin_time);
          item.written_members(written->row_alarms->before);
          item.raw("alarms", occurrence_alarms_text(conn->get(), *written->row_alarms, known->first, begin));
          item.written_members(written->row_alarms->after);
        } else {
          item.written_members(written->members);
        }
        item.boolean("truncated", cut);
      });
      if (deciding && rows_kept) {
        if (out.compare(begin_at, begin_time.size(), begin_time) == 0)
          written_rows.push_back({&entry, text_at, out.size() - text_at, begin_at, begin_time.size()});
        else
          rows_kept = false;  // a begin written with escapes: walked again rather than read back
      }
      if (deciding && written->series) {
        entry.series = true;
        series_written += out.size() - text_at;
        if (series_written > series_budget && ++since_share >= kRowsBetweenShares) {
          since_share = 0;
          std::vector<SeriesDemand> so_far;
          for (auto& [id, e] : events)
            if (e.series && e.in_range >= 2) so_far.push_back({&e, e.row_bytes(kRowOwnBytes)});
          share_so_far = series_share(so_far, series_budget);
        }
      }
      if (++rows_written == kRowsBeforeSizing && most_rows > rows_written) {
        // The rows so far tell the size of one; the rest of the window at most as many again as start in it.
        const std::size_t per_row = out.size() / rows_written + 1;
        out.reserve(std::min(per_row * (most_rows + 1), kMostReservedBytes));
      }
    }
    if (auto reset = walk->reset(); !reset) return std::unexpected(reset.error());
    return {};
  };

  auto walked = walk_rows();
  if (!walked) co_return fail(walked.error());
  // What the marks take: each series cut so far, and the series a share cuts below.
  std::vector<SeriesDemand> demands;
  std::size_t series_bytes = 0;
  for (auto& [event_id, entry] : events) {
    if (entry.in_range == 0 && !entry.cut) continue;
    auto plain = read_plain(event_id);
    if (!plain) co_return fail(plain.error());
    entry.series = *plain && (*plain)->series;
    // An event with one row keeps it whatever its share.
    if (!entry.series || entry.in_range < 2) continue;
    const std::size_t row_bytes = entry.row_bytes((*plain)->members.size() + kRowOwnBytes);
    demands.push_back({&entry, row_bytes});
    series_bytes += entry.in_range * row_bytes;
  }
  const bool over_share = series_bytes > series_budget;
  if (over_share) share_series_rows(demands, series_budget);
  std::size_t marks_bytes = 0, cut_rows_bytes = 0;
  for (auto& [event_id, entry] : events) {
    if (!entry.cut || !entry.series) continue;
    marks_bytes += entry.plain->event_id.size() + entry.plain->mark.size() + kMarkOwnBytes;
    if (entry.in_range > 0)
      cut_rows_bytes += std::min(entry.in_range, entry.share) * entry.row_bytes(entry.plain->members.size() + kRowOwnBytes);
  }
  if (over_share || out.size() + marks_bytes + 1 > answer_bound) {
    deciding = false;
    for (auto& [event_id, entry] : events) entry.written = 0;
    const std::size_t taken = cut_rows_bytes + marks_bytes + kMarkOwnBytes + 2;
    rest_budget = answer_bound > taken ? answer_bound - taken : 0;
    const std::string rows = std::move(out);
    out = "[";
    out.reserve(rows.size());
    first = true;
    if (rows_kept) {
      // Each row's text as written, its flag set again: the share may have cut its series since.
      for (const auto& r : written_rows) {
        const std::string_view text(rows.data() + r.text, r.length);
        const std::string_view flagged = text.substr(0, text.rfind(':') + 1);
        place(*r.entry, std::string_view(rows.data() + r.begin, r.begin_length), [&](bool cut) {
          out += flagged;
          out += cut ? "true}" : "false}";
        });
      }
      // A series whose rows all stand before its first one the walk skipped stops there.
      for (auto& [event_id, entry] : events)
        if (!entry.first_left_out && entry.first_skipped) entry.first_left_out = std::move(entry.first_skipped);
    } else {
      walked = walk_rows();
      if (!walked) co_return fail(walked.error());
    }
  }

  // A mark for each series not listed whole, after the rows, in the order of where their rows stop: every
  // occurrence of it that begins before `rows_end` is listed, none from there on.
  struct Mark {
    std::string rows_end, event_id, members;
  };
  std::vector<Mark> marks;
  for (auto& [event_id, entry] : events) {
    if (!entry.cut || !entry.series) continue;
    std::optional<std::string> rows_end;
    if (entry.first_left_out) {
      rows_end = utc_z_of(*entry.first_left_out, viewer);
    } else if (bounds.cut_by_expansion.contains(event_id)) {
      rows_end = entry.last_written_begin.empty() ? (window && !window->start_z.empty() ? window->start_z : start)
                                                  : second_after(entry.last_written_begin);
    }
    // A series with occurrences after the window stops at the first of them, where reading on finds it.
    if (const auto beyond = bounds.beyond_window.find(event_id); beyond != bounds.beyond_window.end())
      rows_end = rows_end ? std::min(*rows_end, beyond->second) : beyond->second;
    marks.push_back({rows_end.value_or(bounds.window_end), entry.plain->event_id, entry.plain->mark});
  }
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
    return std::tie(a.rows_end, a.event_id) < std::tie(b.rows_end, b.event_id);
  });
  for (const auto& mark : marks) {
    if (!first) out += ',';
    first = false;
    listing_text::ObjectWriter item(out);
    item.raw("event_id", mark.event_id);
    item.written_members(mark.members);
    item.boolean("truncated", true);
    item.text("rows_end", mark.rows_end);
  }
  if (rest_stop) {
    // The events without a mark of their own (single events, and series listed whole up to here) stop together.
    const std::string rows_end = utc_z_of(*rest_stop, viewer);
    if (!first) out += ',';
    first = false;
    listing_text::ObjectWriter item(out);
    item.boolean("single_events", true);
    item.boolean("truncated", true);
    item.text("rows_end", rows_end);
  }
  out += ']';
  co_return out;
}

asio::awaitable<std::expected<std::string, std::string>> covered_instances_text(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              std::string start, std::string end) {
  auto covered = co_await ensure_covered(pool, account_id, start, end);
  if (!covered) co_return std::unexpected(std::move(covered.error()));
  SeriesBounds bounds;
  if (*covered) {
    auto cut = co_await expand_cut_series(pool, account_id, start, end);
    if (!cut) co_return std::unexpected(std::move(cut.error()));
    bounds.cut_by_expansion = std::move(*cut);
  } else {
    // Wider than a window: every single event of the range (each has its one row whatever the window), the
    // series' occurrences of the window from the range's start (a series too dense for it up to its share of the
    // answer), and a mark for each series with occurrences after the window, which are left out.
    auto beyond = co_await series_beyond_window(pool, account_id, end);
    if (!beyond) co_return std::unexpected(std::move(beyond.error()));
    bounds.window_end = coverage::expansion_range_for(account_id).to_ical().second;
    bounds.beyond_window = std::move(*beyond);
    auto cut = co_await expand_cut_series(pool, account_id, start, bounds.window_end);
    if (!cut) co_return std::unexpected(std::move(cut.error()));
    bounds.cut_by_expansion = std::move(*cut);
  }
  auto listed = co_await list_event_instances_text(std::move(pool), std::move(account_id), std::move(start),
                                                   std::move(end), std::move(bounds));
  co_return listed;
}

asio::awaitable<std::expected<std::vector<models::Event>, std::string>> list_events(db::pool::PoolHandle pool,
                                                                                    std::string account_id,
                                                                                    std::string start, std::string end) {
  // As for the instances: the statement narrows down by text, each event's instants (or, for an event without
  // instance rows, its own start and end in its zone) decide.
  // A series is listed by its rows in the range, so the range is covered first, as for the instances; a series
  // too dense to keep rows for gets the range's own rows here, or it would be missing from every range but its first.
  auto covered = co_await ensure_covered(pool, account_id, start, end);
  if (!covered) co_return std::unexpected(std::move(covered.error()));
  // A range wider than one window also lists the series whose occurrences there all lie after the window.
  std::unordered_map<std::string, std::string> beyond;
  if (*covered) {
    auto cut = co_await expand_cut_series(pool, account_id, start, end);
    if (!cut) co_return std::unexpected(std::move(cut.error()));
  } else {
    auto found = co_await series_beyond_window(pool, account_id, end);
    if (!found) co_return std::unexpected(std::move(found.error()));
    beyond = std::move(*found);
  }
  const tz::Zone viewer = tz::local_zone();
  const auto window = listing_window::window_of(start, end, viewer);
  const std::string& text_end = window ? window->ends_before : end;
  const std::string& text_start = window ? window->starts_after : start;
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  // Which events are listed, from one row per instance met that carries only the event's id and times: an event's
  // whole row (its text, its date lists) is read once, below, however many of its occurrences the range holds.
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT e.id, e.dtstart, e.dtend, e.event_timezone, i.begin_time, i.end_time FROM events e\n"
      "LEFT JOIN instances i ON i.event_id = e.id\n"
      "JOIN calendars c ON e.calendar_id = c.id\n"
      "WHERE e.account_id = ? AND e.deleted = 0 AND c.is_visible = 1 AND c.is_sync = 1\n"
      "AND e.recurrence_id IS NULL\n"
      "AND ((i.begin_time IS NOT NULL AND i.begin_time < ? AND (i.end_time > ? OR (i.begin_time = i.end_time AND "
      "i.end_time >= ?))) OR (i.begin_time IS NULL AND e.dtstart < ? AND (e.dtend > ? OR e.dtend IS NULL OR "
      "(e.dtstart = e.dtend AND e.dtend >= ?))))"});
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(account_id, text_end, text_start, text_start, text_end, text_start, text_start);
  std::unordered_set<std::string> kept;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    const std::string_view id = stmt->column_text_view(0);
    if (kept.contains(std::string(id))) continue;
    if (window) {
      bool meets = false;
      if (!stmt->is_null(4)) {
        meets = listing_window::listed(stmt->column_text_view(4), stmt->column_text_view(5), *window, viewer);
      } else {
        const auto zone = stmt->column_optional_text(3);
        const std::string begin = recur_text::parse::convert_to_utc(stmt->column_text(1), zone);
        if (const auto dtend = stmt->column_optional_text(2))
          meets = listing_window::listed(begin, recur_text::parse::convert_to_utc(*dtend, zone), *window, viewer);
        else if (const auto at = listing_window::stored_instant(begin, viewer))
          meets = *at < window->end;
        else
          meets = begin < window->end_text;
      }
      if (!meets) continue;
    }
    kept.emplace(id);
  }
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& id : kept) listed.push_back(id);
  for (const auto& [id, stop] : beyond)
    if (!kept.contains(id)) listed.push_back(id);
  std::vector<models::Event> out;
  if (listed.empty()) co_return out;
  auto rows = conn->get().prepare(
      db::Cached{"SELECT * FROM events WHERE id IN (SELECT value FROM json_each(?)) AND deleted = 0"});
  if (!rows) co_return fail(rows.error());
  rows->bind_all(listed.dump());
  while (true) {
    auto row = rows->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    auto event = storage::event_from_row(*rows);
    if (!event) co_return std::unexpected(event.error());
    out.push_back(std::move(*event));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const models::Event& a, const models::Event& b) { return std::tie(a.dtstart, a.id) < std::tie(b.dtstart, b.id); });
  co_return out;
}

std::expected<tz::Instant, std::string> parse_instance_ts_in(std::string_view text) {
  if (auto utc = storage::parse_utc_ts(text)) return *utc;
  if (text.size() == 10) {
    if (auto midnight = recur_text::parse::parse_range_datetime_to_utc(text)) return *midnight;
  }
  auto naive = caldav::ical::parse_datetime_input(text);
  if (!naive || naive->utc || text.size() != 19 || text[10] != 'T')
    return std::unexpected("instance 시각 파싱 실패 '" + std::string(text) + "': input is not %Y-%m-%dT%H:%M:%S");
  if (auto instant = tz::resolve(tz::local_zone(), naive->wall).earliest()) return *instant;
  return std::unexpected("instance 시각 파싱 실패 '" + std::string(text) + "': DST gap");
}

std::expected<tz::Instant, std::string> parse_local_lenient_ts_in(std::string_view text) {
  if (auto utc = storage::parse_utc_ts(text)) return *utc;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    if (auto date = caldav::ical::parse_date_input(text)) return caldav::ical::date_local_midnight_utc(*date);
  }
  return parse_instance_ts_in(text);
}

}  // namespace brimlet::calendar::listing
