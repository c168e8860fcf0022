#include "calendar/listing.h"

#include "calendar/db_failure.h"
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "caldav/ical/alarms.h"
#include "caldav/ical/text_input.h"
#include "calendar/conference.h"
#include "calendar/coverage.h"
#include "calendar/listing_text.h"
#include "calendar/models_json.h"
#include "calendar/recur_text/parse.h"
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
// either side of the request's midpoint once the union spans more than 48 months.
coverage::CoverageRange grown(const coverage::CoverageRange& requested, const coverage::CoverageRange& current) {
  const auto widened = ordered(add_months(requested.start, -6), add_months(requested.end, 6));
  const coverage::CoverageRange joined{std::min(widened.start, current.start), std::max(widened.end, current.end)};
  if (add_months(joined.start, 48) >= joined.end) return joined;
  const auto midpoint = requested.start + (requested.end - requested.start) / 2;
  const auto capped = ordered(add_months(midpoint, -24), add_months(midpoint, 24));
  const coverage::CoverageRange meet{std::max(joined.start, capped.start), std::min(joined.end, capped.end)};
  if (meet.start > meet.end) return capped;
  return meet;
}

// The plan is pinned (the window index first, then each listed instance's event by its key) so that it does not
// hang on statistics: on a store analysed while empty the planner starts from the account's events and reads every
// instance of each, and on figures taken over a few rows it scans the events per instance. The shown calendars are
// listed once for the statement, not looked up per row: the rows' calendar members come from kShownCalendars.
constexpr const char* kInstanceQuery =
    "SELECT i.id as instance_id, i.event_id, i.begin_time, i.end_time, i.exception_event_id, i.recurrence_id, e.uid, "
    "e.calendar_id, COALESCE(ex.summary, e.summary) as summary, COALESCE(ex.description, e.description) as description, "
    "COALESCE(ex.location, e.location) as location, COALESCE(ex.status, e.status) as status, e.all_day, e.rrule, "
    "COALESCE(ex.event_timezone, e.event_timezone) as event_timezone, COALESCE(ex.organizer, e.organizer) as organizer, "
    "COALESCE(ex.organizer_cn, e.organizer_cn) as organizer_cn, COALESCE(ex.color, e.color) as color, "
    "COALESCE(ex.transp, e.transp) as transp, COALESCE(ex.classification, e.classification) as classification, "
    "COALESCE(ex.sequence, e.sequence) as sequence, COALESCE(ex.attendees_json, e.attendees_json) as attendees_json, "
    "CASE WHEN i.exception_event_id IS NOT NULL THEN ex.self_partstat ELSE e.self_partstat END as self_partstat, "
    "e.dtstart as master_begin_time, "
    "e.event_timezone as master_begin_time_tz, COALESCE(ex.ical_data, e.ical_data) as alarm_ical_data, "
    "COALESCE(ex.recurrence_id, e.recurrence_id) as alarm_recurrence_id, "
    "COALESCE(ex.alarms_json, e.alarms_json) as alarm_alarms_json, e.rowid as event_rowid, ex.rowid as exception_rowid\n"
    "FROM instances i INDEXED BY idx_instances_window\n"
    "CROSS JOIN events e INDEXED BY sqlite_autoindex_events_1 ON i.event_id = e.id\n"
    "LEFT JOIN events ex INDEXED BY sqlite_autoindex_events_1 ON i.exception_event_id = ex.id\n"
    "WHERE e.account_id = ? AND e.deleted = 0\n"
    "AND e.calendar_id IN (SELECT id FROM calendars WHERE is_visible = 1 AND is_sync = 1)\n"
    "AND i.begin_time < ? AND i.begin_time >= ?\n"
    "AND (i.end_time > ? OR (i.begin_time = i.end_time AND i.end_time >= ?))\n"
    "ORDER BY i.begin_time";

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

// A text column, or null for none (or a value of another kind).
void put_text_or_null(listing_text::MemberWriter& item, std::string_view name, const db::Statement& s, int column) {
  if (s.is_null(column) || s.is_integer(column))
    item.null(name);
  else
    item.text(name, s.column_text(column));
}

// A row's members from "uid" on, as text: they come from its event's row (or its exception's) and its calendar, so
// they are the same for every occurrence listed and a listing writes them once per event. The attendees' JSON is
// shared across events by its stored text ("[]" most of all).
std::string event_members(const db::Statement& s, std::unordered_map<std::string, std::string>& attendees_by_text,
                          const CalendarMembers& calendars) {
  auto attendees_text = s.is_null(21) ? std::string("[]") : s.column_text(21);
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
  if (auto ical = s.column_optional_text(25); ical && !s.is_integer(25)) {
    alarms = caldav::ical::extract_alarm_seconds(*ical, s.column_optional_text(26));
  } else if (auto json_text = s.column_optional_text(27)) {
    alarms = models::parse_alarms_json(*json_text);
  }
  std::string out;
  listing_text::MemberWriter item(out, true);
  item.text("uid", s.column_text(6));
  item.text("calendar_id", s.column_text(7));
  put_text_or_null(item, "summary", s, 8);
  put_text_or_null(item, "description", s, 9);
  put_text_or_null(item, "location", s, 10);
  item.text("status", s.column_text(11));
  item.boolean("all_day", s.column_int(12) != 0);
  put_text_or_null(item, "rrule", s, 13);
  put_text_or_null(item, "event_timezone", s, 14);
  put_text_or_null(item, "organizer", s, 15);
  put_text_or_null(item, "organizer_cn", s, 16);
  put_text_or_null(item, "color", s, 17);
  put_text_or_null(item, "transp", s, 18);
  put_text_or_null(item, "classification", s, 19);
  item.integer("sequence", static_cast<std::int32_t>(s.column_int(20)));
  item.raw("attendees", known->second);
  put_text_or_null(item, "self_partstat", s, 22);
  item.raw("alarms", listing_text::integers_text(alarms));
  // The statement lists only events of these calendars; read in its own snapshot, the list holds each of them.
  if (const auto calendar = calendars.find(s.column_text(7)); calendar != calendars.end()) {
    item.written_members(calendar->second);
  } else {
    item.text("calendar_color", "");
    item.text("calendar_name", "");
  }
  put_text_or_null(item, "master_begin_time", s, 23);
  put_text_or_null(item, "master_begin_time_tz", s, 24);
  return out;
}

// What a row's event members are written once for: its event's row, and its exception's (a row whose exception is
// gone has none, and reads as the event with no answer of its own).
struct EventMembersKey {
  std::int64_t event_rowid = 0;
  bool exception = false;
  std::int64_t exception_rowid = 0;
  bool operator==(const EventMembersKey&) const = default;
};
struct EventMembersKeyHash {
  std::size_t operator()(const EventMembersKey& key) const noexcept {
    return std::hash<std::int64_t>{}(key.event_rowid * 31 + key.exception_rowid * 2 + key.exception);
  }
};
struct WrittenEvent {
  std::string event_id;  // as JSON text
  std::string members;
};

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

}  // namespace

std::string_view instance_listing_statement() { return kInstanceQuery; }

asio::awaitable<std::expected<void, std::string>> ensure_covered(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string start, std::string end) {
  const auto a = recur_text::parse::parse_range_datetime_to_utc(start);
  const auto b = recur_text::parse::parse_range_datetime_to_utc(end);
  if (!a || !b) {
    logging::warn(kTarget, "[coverage] account={} range 파싱 실패로 커버리지 판정 생략 (start={}, end={})", account_id, start,
                  end);
    co_return std::expected<void, std::string>{};
  }
  const auto requested = ordered(*a, *b);
  if (coverage::is_covered(account_id, requested)) co_return std::expected<void, std::string>{};
  auto entry = coverage::account_entry(account_id);
  auto guard = co_await entry->lock.lock();
  if (coverage::is_covered(account_id, requested)) co_return std::expected<void, std::string>{};
  const auto window = grown(requested, coverage::expansion_range_for(account_id));
  const auto [window_start, window_end] = window.to_ical();
  logging::info(kTarget, "[coverage] account={} 커버리지 확대 {} ~ {} (요청 {} ~ {})", account_id, window_start, window_end,
                start, end);
  const auto began = steady_clock::now();
  auto done = co_await coverage::expand_locked(pool, account_id, window, false);
  if (!done) co_return std::unexpected(done.error());
  logging::info(kTarget, "[coverage] account={} 확대 완료 — {}ms · instances {}건 (폭 {}일)", account_id,
                duration_cast<milliseconds>(steady_clock::now() - began).count(), *done,
                duration_cast<days>(window.end - window.start).count());
  co_return std::expected<void, std::string>{};
}

db::DbResult<std::string> instance_starts_lower_bound(db::Connection& conn, std::string_view account_id,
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
    auto stmt = conn.prepare(db::Cached{longest_first ? kLongestInstance : kShortestInstance});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(std::string(account_id));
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

asio::awaitable<std::expected<std::string, std::string>> list_event_instances_text(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 std::string start, std::string end) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto lower = instance_starts_lower_bound(conn->get(), account_id, start);
  if (!lower) co_return fail(lower.error());
  auto stmt = conn->get().prepare(db::Cached{kInstanceQuery});
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(account_id, end, *lower, start, start);
  std::string out = "[";
  out.reserve(std::size_t{1} << 20);  // a busy month writes some 8 MB
  // Per event, or per exception for its own occurrence, keyed by their rows: a row allocates nothing for its key.
  std::unordered_map<EventMembersKey, WrittenEvent, EventMembersKeyHash> members_by_event;
  std::unordered_map<std::string, std::string> attendees_by_text;
  CalendarMembers calendars;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    const auto& s = *stmt;
    if (first) {
      // Read while the rows' statement holds its read snapshot, so both see the same calendars.
      auto shown = shown_calendar_members(conn->get());
      if (!shown) co_return fail(shown.error());
      calendars = std::move(*shown);
    }
    if (!first) out += ',';
    first = false;
    const bool exception = !s.is_null(4);
    const EventMembersKey key{s.column_int(28), exception, exception && !s.is_null(29) ? s.column_int(29) : 0};
    auto written = members_by_event.find(key);
    if (written == members_by_event.end()) {
      WrittenEvent event;
      listing_text::append_string(event.event_id, s.column_text(1));
      event.members = event_members(s, attendees_by_text, calendars);
      written = members_by_event.emplace(key, std::move(event)).first;
    }
    listing_text::ObjectWriter item(out);
    item.integer("instance_id", s.column_int(0));
    item.raw("event_id", written->second.event_id);
    item.text("begin_time", s.column_text(2));
    item.text("end_time", s.column_text(3));
    put_text_or_null(item, "exception_event_id", s, 4);
    put_text_or_null(item, "recurrence_id", s, 5);
    item.written_members(written->second.members);
  }
  out += ']';
  co_return out;
}

asio::awaitable<std::expected<std::string, std::string>> covered_instances_text(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              std::string start, std::string end) {
  auto covered = co_await ensure_covered(pool, account_id, start, end);
  if (!covered) co_return std::unexpected(std::move(covered.error()));
  auto listed = co_await list_event_instances_text(std::move(pool), std::move(account_id), std::move(start),
                                                   std::move(end));
  co_return listed;
}

asio::awaitable<std::expected<std::vector<models::Event>, std::string>> list_events(db::pool::PoolHandle pool,
                                                                                    std::string account_id,
                                                                                    std::string start, std::string end) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT DISTINCT e.* FROM events e\n"
      "LEFT JOIN instances i ON i.event_id = e.id\n"
      "JOIN calendars c ON e.calendar_id = c.id\n"
      "WHERE e.account_id = ? AND e.deleted = 0 AND c.is_visible = 1 AND c.is_sync = 1\n"
      "AND e.recurrence_id IS NULL\n"
      "AND ((i.begin_time IS NOT NULL AND i.begin_time < ? AND (i.end_time > ? OR (i.begin_time = i.end_time AND "
      "i.end_time >= ?))) OR (i.begin_time IS NULL AND e.dtstart < ? AND (e.dtend > ? OR e.dtend IS NULL OR "
      "(e.dtstart = e.dtend AND e.dtend >= ?))))\n"
      "ORDER BY e.dtstart"});
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(account_id, end, start, start, end, start, start);
  std::vector<models::Event> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    auto event = storage::event_from_row(*stmt);
    if (!event) co_return std::unexpected(event.error());
    out.push_back(std::move(*event));
  }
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
