#include "calendar/listing.h"

#include "calendar/db_failure.h"
#include <nlohmann/json.hpp>

#include <unordered_map>

#include "caldav/ical/alarms.h"
#include "caldav/ical/text_input.h"
#include "calendar/conference.h"
#include "calendar/coverage.h"
#include "calendar/models_json.h"
#include "calendar/recur_text/parse.h"
#include "calendar/storage/mappers.h"
#include "db/sqlite.h"
#include "logging/log.h"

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

// The plan is pinned (the window index first, then each listed instance's event and calendar by their keys) so
// that it does not hang on statistics: on a store analysed while empty the planner starts from the account's
// events and reads every instance of each, and on figures taken over a few rows it scans the events per instance.
constexpr const char* kInstanceQuery =
    "SELECT i.id as instance_id, i.event_id, i.begin_time, i.end_time, i.exception_event_id, i.recurrence_id, e.uid, "
    "e.calendar_id, COALESCE(ex.summary, e.summary) as summary, COALESCE(ex.description, e.description) as description, "
    "COALESCE(ex.location, e.location) as location, COALESCE(ex.status, e.status) as status, e.all_day, e.rrule, "
    "COALESCE(ex.event_timezone, e.event_timezone) as event_timezone, COALESCE(ex.organizer, e.organizer) as organizer, "
    "COALESCE(ex.organizer_cn, e.organizer_cn) as organizer_cn, COALESCE(ex.color, e.color) as color, "
    "COALESCE(ex.transp, e.transp) as transp, COALESCE(ex.classification, e.classification) as classification, "
    "COALESCE(ex.sequence, e.sequence) as sequence, COALESCE(ex.attendees_json, e.attendees_json) as attendees_json, "
    "CASE WHEN i.exception_event_id IS NOT NULL THEN ex.self_partstat ELSE e.self_partstat END as self_partstat, "
    "c.color as calendar_color, c.name as calendar_name, e.dtstart as master_begin_time, "
    "e.event_timezone as master_begin_time_tz, COALESCE(ex.ical_data, e.ical_data) as alarm_ical_data, "
    "COALESCE(ex.recurrence_id, e.recurrence_id) as alarm_recurrence_id, "
    "COALESCE(ex.alarms_json, e.alarms_json) as alarm_alarms_json\n"
    "FROM instances i INDEXED BY idx_instances_window\n"
    "CROSS JOIN events e INDEXED BY sqlite_autoindex_events_1 ON i.event_id = e.id\n"
    "LEFT JOIN events ex INDEXED BY sqlite_autoindex_events_1 ON i.exception_event_id = ex.id\n"
    "CROSS JOIN calendars c INDEXED BY sqlite_autoindex_calendars_1 ON e.calendar_id = c.id\n"
    "WHERE e.account_id = ? AND e.deleted = 0 AND c.is_visible = 1 AND c.is_sync = 1\n"
    "AND i.begin_time < ?\n"
    "AND (i.end_time > ? OR (i.begin_time = i.end_time AND i.end_time >= ?))\n"
    "ORDER BY i.begin_time";

// A listed row's members, appended in their order. Its names are distinct, so the search over the members written
// so far that operator[] makes for each name is left out: a month lists some 11,000 rows of 30 members.
class ListingRow {
 public:
  explicit ListingRow(nlohmann::ordered_json& item) : members_(item.get_ref<nlohmann::ordered_json::object_t&>()) {
    members_.reserve(30);
  }
  void put(const char* name, nlohmann::ordered_json value) {
    static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(members_).emplace_back(
        name, std::move(value));
  }

 private:
  nlohmann::ordered_json::object_t& members_;
};

nlohmann::ordered_json text_or_null(const db::Statement& s, int column) {
  if (s.is_null(column) || s.is_integer(column)) return nullptr;
  return s.column_text(column);
}

// What a row takes from its event's (or exception's) texts: the attendees' JSON and the alarm offsets. Both texts are
// the same for every occurrence listed, so a listing reads them once per event.
struct ListingExtras {
  nlohmann::ordered_json attendees;
  std::vector<std::int64_t> alarms;
};

ListingExtras listing_extras(const db::Statement& s,
                             std::unordered_map<std::string, nlohmann::ordered_json>& attendees_by_text) {
  ListingExtras extras;
  auto attendees_text = s.is_null(21) ? std::string("[]") : s.column_text(21);
  auto known = attendees_by_text.find(attendees_text);
  if (known == attendees_by_text.end()) {
    const auto attendees =
        models::attendees_from_json_text(attendees_text).value_or(std::vector<models::EventAttendee>{});
    known = attendees_by_text.emplace(std::move(attendees_text), models::attendees_to_json_array(attendees)).first;
  }
  extras.attendees = known->second;
  if (auto ical = s.column_optional_text(27); ical && !s.is_integer(27)) {
    extras.alarms = caldav::ical::extract_alarm_seconds(*ical, s.column_optional_text(28));
  } else if (auto json_text = s.column_optional_text(29)) {
    extras.alarms = models::parse_alarms_json(*json_text);
  }
  return extras;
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

asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> list_event_instances_json(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   std::string start, std::string end) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(db::Cached{kInstanceQuery});
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(account_id, end, start, start);
  auto out = nlohmann::ordered_json::array();
  // Per event, or per exception for its own occurrence (key: event id, then the exception's after a separator).
  std::unordered_map<std::string, ListingExtras> extras_by_event;
  // Attendee texts repeat across events ("[]" most of all): each is read into its JSON once.
  std::unordered_map<std::string, nlohmann::ordered_json> attendees_by_text;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    const auto& s = *stmt;
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    ListingRow row_out(item);
    row_out.put("instance_id", s.column_int(0));
    row_out.put("event_id", s.column_text(1));
    row_out.put("begin_time", s.column_text(2));
    row_out.put("end_time", s.column_text(3));
    row_out.put("exception_event_id", text_or_null(s, 4));
    row_out.put("recurrence_id", text_or_null(s, 5));
    row_out.put("uid", s.column_text(6));
    row_out.put("calendar_id", s.column_text(7));
    row_out.put("summary", text_or_null(s, 8));
    row_out.put("description", text_or_null(s, 9));
    row_out.put("location", text_or_null(s, 10));
    row_out.put("status", s.column_text(11));
    row_out.put("all_day", s.column_int(12) != 0);
    row_out.put("rrule", text_or_null(s, 13));
    row_out.put("event_timezone", text_or_null(s, 14));
    row_out.put("organizer", text_or_null(s, 15));
    row_out.put("organizer_cn", text_or_null(s, 16));
    row_out.put("color", text_or_null(s, 17));
    row_out.put("transp", text_or_null(s, 18));
    row_out.put("classification", text_or_null(s, 19));
    row_out.put("sequence", static_cast<std::int32_t>(s.column_int(20)));
    // The attendees and alarms come from the event's row, or its exception's: read once for all its occurrences.
    std::string event_key = s.column_text(1);
    if (!s.is_null(4)) event_key.append(1, '\x1f').append(s.column_text(4));
    auto extras = extras_by_event.find(event_key);
    if (extras == extras_by_event.end()) {
      extras = extras_by_event.emplace(std::move(event_key), listing_extras(s, attendees_by_text)).first;
    }
    row_out.put("attendees", extras->second.attendees);
    row_out.put("self_partstat", text_or_null(s, 22));
    row_out.put("alarms", extras->second.alarms);
    row_out.put("calendar_color", s.column_text(23));
    row_out.put("calendar_name", s.column_text(24));
    row_out.put("master_begin_time", text_or_null(s, 25));
    row_out.put("master_begin_time_tz", text_or_null(s, 26));
    out.push_back(std::move(item));
  }
  co_return out;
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
