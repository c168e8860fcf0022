#include "calendar/recurrence/instances.h"

#include "ascii/ascii.h"
#include "calendar/db_failure.h"
#include <algorithm>
#include <nlohmann/json.hpp>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "caldav/ical/event_reader.h"
#include "calendar/recur_text/parse.h"
#include "calendar/recurrence/cut_series.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/storage/events.h"
#include "calendar/storage/mappers.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/yield.h"

namespace brimlet::calendar::recurrence {
namespace {

using namespace std::chrono;
namespace parse = recur_text::parse;

constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::recurrence";

std::string shown(const std::optional<std::string>& value) { return value ? "Some(" + *value + ")" : "None"; }

using ZonesByEvent = std::unordered_map<std::string, std::vector<tz::Zone>>;

// Rows are compared in order. An expansion comes out in order and stored rows are read back in the order they were
// written, so this is nearly always a check, not a sort (a pass compares tens of thousands of rows a series).
void sort_rows(std::vector<ExpandedInstance>& rows) {
  if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
}

std::string wall_text(tz::Wall wall, bool date_only) {
  const std::string utc = storage::format_utc_z(tz::Instant{wall.time_since_epoch()});
  return date_only ? utc.substr(0, 10) : utc.substr(0, 19);
}

// RFC 5545 3.6.1: an event dated without DTEND or DURATION lasts the day; one timed so is an instant.
constexpr std::int64_t kDayWithoutEnd = 86'400;

// The end of an event that has neither DTEND nor DURATION (nor a DURATION that can be read).
std::string end_without_length(const models::Event& e) {
  if (!e.all_day) return e.dtstart;
  return parse::compute_end_from_duration(e.dtstart, "P1D").value_or(e.dtstart);
}

// The one row of an event that is not expanded: its own start and end in UTC where they can be converted.
ExpandedInstance single_row(const models::Event& e) {
  std::string end_source = end_without_length(e);
  if (e.dtend)
    end_source = *e.dtend;
  else if (e.duration) {
    if (auto end = parse::compute_end_from_duration(e.dtstart, *e.duration)) end_source = *end;
  }
  return {parse::convert_to_utc(e.dtstart, e.event_timezone), parse::convert_to_utc(end_source, e.event_timezone),
          std::nullopt, std::nullopt};
}

// The instants between which the occurrence a recurrence id names lies: the id's own instant, a wall time's reading
// in the series' frame give or take the hour a clock change moves it by, or any time of a date's day.
std::optional<std::pair<tz::Instant, tz::Instant>> named_span(const recurrence::RecurrenceSet& set,
                                                              std::string_view recurrence_id) {
  const auto named = parse::parse_datetime_to_seconds(recurrence_id);
  if (!named) return std::nullopt;
  const tz::Instant read{seconds{*named}};
  if (recurrence_id.ends_with('Z')) return std::pair{read, read};
  const tz::Zone frame = set.frame();
  const tz::Instant at = read - frame.offset_at(read);
  const bool date = recurrence_id.size() == 10;
  return std::pair{at - hours{date ? 15 : 1}, at + (date ? hours{24 + 15} : hours{1})};
}

bool within_text_years(tz::Instant instant) {
  const year y = year_month_day{floor<days>(instant)}.year();
  return y >= year{0} && y <= year{9999};
}

}  // namespace

namespace {

// The window an expansion asks the rule for, and the most occurrences it keeps of it.
struct RuleWindow {
  tz::Instant from, to;
  std::size_t limit = 0;
};

// The longest of the set's RDATE periods, in whole minutes (a part of one counting as one).
std::int64_t longest_period_minutes(const RecurrenceSet& set) {
  std::int64_t out = 0;
  for (const auto& [begin, end] : set.rdate_ends)
    out = std::max<std::int64_t>(out, duration_cast<minutes>(end - begin + seconds{59}).count());
  return out;
}

ExpandResult<RuleWindow> rule_window(const models::Event& e, const RecurrenceSet& set, std::string_view range_start,
                                     std::string_view range_end) {
  const auto start = parse::parse_range_datetime_to_utc(range_start);
  if (!start) return std::unexpected(std::string(kRangeParseFailed) + std::string(range_start));
  const auto end = parse::parse_range_datetime_to_utc(range_end);
  if (!end) return std::unexpected(std::string(kRangeParseFailed) + std::string(range_end));
  std::int64_t length = 0;
  if (e.duration) {
    length = parse::parse_duration_to_minutes(*e.duration).value_or(0);
  } else if (e.dtend) {
    const auto a = parse::parse_datetime_to_minutes(e.dtstart), b = parse::parse_datetime_to_minutes(*e.dtend);
    if (a && b && *b > *a) length = *b - *a;
  } else if (e.all_day) {
    length = kDayWithoutEnd / 60;
  }
  // Occurrences that began before the range but still run at its start are found too (an RDATE period runs as
  // long as it says).
  constexpr std::int64_t kMaxWidening = 10LL * 366 * 1440;
  const std::int64_t widening = std::clamp<std::int64_t>(std::max(length, longest_period_minutes(set)), 1, kMaxWidening);
  const tz::Instant window_start = *start - minutes{widening};
  const std::int64_t span = duration_cast<minutes>(*end - window_start).count() + 1;
  const std::size_t limit = static_cast<std::size_t>(std::clamp<std::int64_t>(span, 730, 65535));
  return RuleWindow{window_start, *end, limit};
}

}  // namespace

ExpandResult<Occurrences> collect_occurrences_within_window(const RecurrenceSet& set, const models::Event& e,
                                                            std::string_view range_start, std::string_view range_end,
                                                            std::size_t most_occurrences) {
  auto window = rule_window(e, set, range_start, range_end);
  if (!window) return std::unexpected(window.error());
  return between(set, window->from, window->to, most_occurrences > 0 ? most_occurrences : window->limit);
}

ExpandResult<std::vector<ExpandedInstance>> compute_instances(const models::Event& e,
                                                              const std::vector<models::Event>& exceptions,
                                                              std::string_view range_start, std::string_view range_end,
                                                              bool* truncated, std::size_t* occurrence_count,
                                                              WhenCut when_cut, std::size_t most_occurrences) {
  std::vector<ExpandedInstance> out;
  if (!recur_text::rrule_input::recurs(e)) {
    out.push_back(single_row(e));
    return out;
  }
  if (recur_text::rrule_input::is_empty_series(e)) return out;
  auto set = parse_set(recur_text::rrule_input::build(e));
  if (!set) return std::unexpected(std::string(kRruleParseFailed) + set.error());
  if (when_cut == WhenCut::no_rows) {
    auto window = rule_window(e, *set, range_start, range_end);
    if (!window) return std::unexpected(window.error());
    // Dates of its own count as surely as a rule's fixed steps.
    const auto own_dates = std::count_if(set->rdates.begin(), set->rdates.end(), [&](tz::Instant at) {
      return at >= window->from && at <= window->to;
    });
    if (static_cast<std::size_t>(own_dates) > window->limit ||
        surely_more_than(*set, window->from, window->to, window->limit)) {
      if (truncated) *truncated = true;
      if (occurrence_count) *occurrence_count = 0;
      return out;
    }
  }
  auto occurrences = collect_occurrences_within_window(*set, e, range_start, range_end, most_occurrences);
  if (!occurrences) return std::unexpected(occurrences.error());
  if (truncated) *truncated = occurrences->truncated;
  if (occurrence_count) *occurrence_count = occurrences->items.size();
  // The event's own length in wall seconds, read once for all its occurrences.
  std::optional<std::int64_t> own_length;
  if (!e.duration && e.dtend) {
    const auto a = parse::parse_datetime_to_seconds(e.dtstart), b = parse::parse_datetime_to_seconds(*e.dtend);
    if (a && b) own_length = *b - *a;
  } else if (!e.duration && e.all_day) {
    own_length = kDayWithoutEnd;
  }
  std::unordered_map<std::string, const models::Event*> by_recurrence;
  for (const auto& x : exceptions)
    if (x.recurrence_id) by_recurrence[*x.recurrence_id] = &x;
  // The texts an occurrence is looked up by: its UTC instant, and the wall time (and date) the rule named; in a
  // skipped hour that is the time other clients write as the occurrence's id, not the later time it is shown at.
  struct Keys {
    std::string utc, local, date;
  };
  const auto keys_of = [](const Occurrence& o) {
    Keys k{storage::format_utc_z(o.instant), wall_text(o.named, false), {}};
    k.date = k.local.substr(0, 10);
    return k;
  };
  const auto exception_of = [&](const Keys& k) -> const models::Event* {
    for (const auto* key : {&k.utc, &k.local, &k.date})
      if (auto it = by_recurrence.find(*key); it != by_recurrence.end()) return it->second;
    return nullptr;
  };
  // An exception's row: its own times decide, not its occurrence's.
  const auto exception_row = [&](const models::Event& x) {
    std::string end_source = end_without_length(x);
    if (x.duration)
      end_source = parse::compute_end_from_duration(x.dtstart, *x.duration).value_or(x.dtstart);
    else if (x.dtend)
      end_source = *x.dtend;
    const auto zone = x.event_timezone ? x.event_timezone : e.event_timezone;
    return ExpandedInstance{parse::convert_to_utc(x.dtstart, zone), parse::convert_to_utc(end_source, zone), x.id,
                            x.recurrence_id};
  };
  const auto in_range = [&](const ExpandedInstance& row) {
    return row.end_time > range_start && row.begin_time < range_end;
  };
  std::unordered_set<const models::Event*> met;
  // Sized once: a window of tens of thousands of rows grown by doubling held half as many again while it moved.
  out.reserve(occurrences->items.size());
  for (const auto& o : occurrences->items) {
    const Keys k = keys_of(o);
    const std::string& u = k.utc;
    if (!(u < range_end)) break;
    // A floating series' occurrences are named by their wall time, as a zoned series' are.
    const std::string recurrence_id = e.all_day ? k.date : (e.event_timezone || !set->utc ? k.local : u);
    if (const models::Event* exception = by_recurrence.empty() ? nullptr : exception_of(k)) {
      met.insert(exception);
      if (ascii::ieq(exception->status, "CANCELLED")) continue;
      if (auto row = exception_row(*exception); in_range(row)) out.push_back(std::move(row));
      continue;
    }
    std::string end = u;
    if (const auto period = set->rdate_ends.find(o.instant); period != set->rdate_ends.end()) {
      end = storage::format_utc_z(period->second);
    } else if (e.duration) {
      end = parse::compute_end_from_duration(u, *e.duration).value_or(u);
    } else if (own_length) {
      // An instant of years 0-9999 reads back from its text as itself: it is taken without the round trip, seconds
      // and all (an occurrence of a rule counted in seconds would otherwise end at its minute, before it began).
      constexpr std::int64_t kMaxSeconds = 253402300799;
      if (within_text_years(o.instant)) {
        const std::int64_t seconds_at = o.instant.time_since_epoch().count() + *own_length;
        const bool representable = seconds_at >= -kMaxSeconds && seconds_at <= kMaxSeconds;
        end = representable ? storage::format_utc_z(tz::Instant{seconds{seconds_at}}) : std::string();
      } else if (const auto m = parse::parse_datetime_to_minutes(u)) {
        const std::int64_t minutes_at = *m + *own_length / 60;
        end = (minutes_at < -kMaxSeconds / 60 || minutes_at > kMaxSeconds / 60)
                  ? std::string()
                  : storage::format_utc_z(tz::Instant{minutes{minutes_at}});
      }
    }
    if (end > range_start) out.push_back({u, end, std::nullopt, recurrence_id});
  }
  // An exception moved into the range from an occurrence outside it (before the range, or after it) is listed at
  // its own times as well, once the series is known to have the occurrence it names: the rule is asked for the
  // occurrences about that id alone. One the limit cut off stays off with the occurrences after the cut.
  const auto cut_at = occurrences->truncated && !occurrences->items.empty()
                          ? std::optional(storage::format_utc_z(occurrences->items.back().instant))
                          : std::nullopt;
  bool moved_in = false;
  for (const auto& x : exceptions) {
    if (!x.recurrence_id || met.contains(&x) || ascii::ieq(x.status, "CANCELLED")) continue;
    auto row = exception_row(x);
    if (!in_range(row) || (cut_at && !(row.begin_time < *cut_at))) continue;
    const auto span = named_span(*set, *x.recurrence_id);
    if (!span) continue;
    const auto about = between(*set, span->first, span->second, 4096);
    const bool names_one = std::any_of(about.items.begin(), about.items.end(),
                                       [&](const Occurrence& o) { return exception_of(keys_of(o)) == &x; });
    if (!names_one) continue;
    out.push_back(std::move(row));
    moved_in = true;
  }
  if (moved_in)
    std::stable_sort(out.begin(), out.end(),
                     [](const ExpandedInstance& a, const ExpandedInstance& b) { return a.begin_time < b.begin_time; });
  return out;
}

asio::awaitable<ExpandResult<std::size_t>> replace_instances_if_changed(db::pool::PoolHandle pool, std::string event_id,
                                                                       std::vector<ExpandedInstance> instances,
                                                                       bool background,
                                                                       std::optional<std::string> expected_updated_at) {
  std::vector<ExpandedInstance> stored;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    auto stmt = conn->get().prepare(
        db::Cached{"SELECT begin_time, end_time, exception_event_id, recurrence_id FROM instances WHERE event_id=?"});
    if (!stmt) co_return fail(stmt.error());
    stmt->bind_all(event_id);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      stored.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2),
                        stmt->column_optional_text(3)});
    }
  }
  auto done = co_await write_instances_if_changed(pool, std::move(event_id), std::move(instances), std::move(stored),
                                                  background, std::move(expected_updated_at));
  co_return done;
}

namespace {

// One event's rows replaced inside an open transaction; false when an edit moved the event since it was read.
ExpandResult<bool> replace_event_rows_on_conn(db::Connection& conn, const std::string& event_id,
                                              const std::vector<ExpandedInstance>& instances,
                                              const std::optional<std::string>& expected_updated_at) {
  if (expected_updated_at) {
    auto current = db::query_texts(conn, db::Cached{"SELECT updated_at FROM events WHERE id = ?"}, event_id);
    if (!current) return fail(current.error());
    if (current->empty() || current->front() != *expected_updated_at) return false;
  }
  if (auto cleared = storage::delete_instances_for_event_on_conn(conn, event_id); !cleared)
    return std::unexpected(cleared.error());
  for (const auto& i : instances) {
    auto done = db::execute(conn,
                            db::Cached{"INSERT INTO instances (event_id, begin_time, end_time, exception_event_id, "
                                       "recurrence_id) VALUES (?, ?, ?, ?, ?)"},
                            event_id, i.begin_time, i.end_time, i.exception_event_id, i.recurrence_id);
    if (!done) return fail(done.error());
  }
  return true;
}

void log_skipped_instance_write(const std::string& event_id) {
  logging::info(kTarget, "[coverage] 이벤트 {} 인스턴스 쓰기 생략 — 확장 중 편집됨(편집 쪽 확장이 기록)", event_id);
}

}  // namespace

asio::awaitable<ExpandResult<std::size_t>> write_instances_if_changed(db::pool::PoolHandle pool, std::string event_id,
                                                                     std::vector<ExpandedInstance> instances,
                                                                     std::vector<ExpandedInstance> stored,
                                                                     bool background,
                                                                     std::optional<std::string> expected_updated_at) {
  sort_rows(instances);
  sort_rows(stored);
  if (stored == instances) co_return instances.size();
  std::optional<db::pool::Transaction> tx;
  std::optional<db::pool::BackgroundTransaction> background_tx;
  if (background) {
    auto opened = co_await db::pool::begin_background_immediate(pool);
    if (!opened) co_return fail(opened.error());
    background_tx.emplace(std::move(*opened));
  } else {
    auto opened = co_await db::pool::begin_immediate(pool);
    if (!opened) co_return fail(opened.error());
    tx.emplace(std::move(*opened));
  }
  db::pool::Transaction& t = background ? background_tx->tx : *tx;
  const auto opened_at = steady_clock::now();
  auto write = [&]() -> ExpandResult<bool> {
    auto replaced = replace_event_rows_on_conn(t.conn(), event_id, instances, expected_updated_at);
    if (!replaced || !*replaced) return replaced;
    auto committed = t.commit();
    if (!committed) return fail(committed.error());
    return true;
  };
  const auto written = write();
  db::pool::log_write_duration("calendar_tx_hold", steady_clock::now() - opened_at, written.has_value());
  if (!written) co_return std::unexpected(written.error());
  if (!*written) log_skipped_instance_write(event_id);
  co_return instances.size();
}

namespace {

// `stored` holds the event's rows when the caller read them already; otherwise they are read here.
asio::awaitable<ExpandResult<std::size_t>> write_event_rows(db::pool::PoolHandle pool, const models::Event& e,
                                                            std::vector<ExpandedInstance> rows,
                                                            std::optional<std::vector<ExpandedInstance>> stored,
                                                            bool background) {
  if (stored) {
    auto done = co_await write_instances_if_changed(pool, e.id, std::move(rows), std::move(*stored), background,
                                                    e.updated_at);
    co_return done;
  }
  auto done = co_await replace_instances_if_changed(pool, e.id, std::move(rows), background, e.updated_at);
  co_return done;
}

// The zones the stored resource texts of these events define themselves, by event id, for events whose zone the
// zone database does not know: each event's times are read in its own text's rules, after a restart as before it,
// whatever another calendar defines under the same name.
ExpandResult<ZonesByEvent> stored_zones_of(db::Connection& conn, const std::vector<models::Event>& events) {
  ZonesByEvent out;
  for (const auto& e : events) {
    if (!e.event_timezone || parse::resolve_database_tz(*e.event_timezone)) continue;
    auto texts =
        db::query_texts(conn, db::Cached{"SELECT ical_data FROM events WHERE id = ? AND ical_data IS NOT NULL"}, e.id);
    if (!texts) return fail(texts.error());
    for (const auto& text : *texts) {
      auto zones = caldav::ical::resource_zones(text);
      if (!zones.empty()) out[e.id] = std::move(zones);
    }
  }
  return out;
}

// One event's own zones, as above.
asio::awaitable<ExpandResult<std::vector<tz::Zone>>> own_zones_of_event(db::pool::PoolHandle pool,
                                                                       const models::Event& e) {
  if (!e.event_timezone || parse::resolve_database_tz(*e.event_timezone)) co_return std::vector<tz::Zone>{};
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto zones = stored_zones_of(conn->get(), std::vector<models::Event>{e});
  if (!zones) co_return std::unexpected(zones.error());
  auto found = zones->find(e.id);
  if (found == zones->end()) co_return std::vector<tz::Zone>{};
  co_return std::move(found->second);
}

// One event's expansion, written if its set changed (the whole-account pass reads every event's rows at once).
asio::awaitable<ExpandResult<std::size_t>> expand_one_event(db::pool::PoolHandle pool, const models::Event& e,
                                                            const std::vector<models::Event>& exceptions,
                                                            std::optional<std::vector<ExpandedInstance>> stored,
                                                            const std::string& range_start,
                                                            const std::string& range_end, bool background,
                                                            std::vector<tz::Zone> zones) {
  bool truncated = false;
  std::size_t occurrence_count = 0;
  auto computed = [&] {
    const tz::ZoneScope own(std::move(zones));
    return compute_instances(e, exceptions, range_start, range_end, &truncated, &occurrence_count, WhenCut::no_rows);
  }();
  if (!computed) {
    if (computed.error().starts_with(kRruleParseFailed)) {
      // A rule that cannot be read (an edit made it so) must not leave the old rule's occurrences on view: the
      // event keeps one row at its own start, and the error still reports the rule.
      std::vector<ExpandedInstance> fallback{single_row(e)};
      auto replaced = co_await write_event_rows(pool, e, std::move(fallback), std::move(stored), background);
      if (!replaced) co_return std::unexpected(replaced.error());
      note_expansion(e.account_id, e.id, true);
    }
    co_return std::unexpected(computed.error());
  }
  auto written = co_await write_event_rows(pool, e, std::move(*computed), std::move(stored), background);
  if (!written) co_return written;
  note_expansion(e.account_id, e.id, truncated);
  if (truncated)
    logging::warn(kTarget, "이벤트 {} 인스턴스 확장이 상한 {}개에서 절단됨 (범위 {} ~ {}) — 이후 occurrence 는 미표시", e.id,
                  occurrence_count, range_start, range_end);
  co_return written;
}

using SeriesKey = std::pair<std::string, std::string>;  // calendar id, uid

struct SeriesKeyHash {
  std::size_t operator()(const SeriesKey& key) const noexcept {
    return std::hash<std::string>{}(key.first) * 31 + std::hash<std::string>{}(key.second);
  }
};

// The masters of an account come a page at a time, in rowid order (the account index holds its entries in that
// order, so a page is a range of it): an account of 50,000 events held whole cost more memory than the feed that
// brought them.
struct MasterPage {
  std::vector<models::Event> events;
  std::int64_t last_rowid = 0;
};

// With `changed_since`, only the masters whose rows may no longer be what is stored: the series was written at or
// after that stamp (its master or one of its exceptions), or the master has no rows at all (a row brought back
// without a new stamp, a series with no occurrence in the window, which costs little to look at again).
ExpandResult<MasterPage> read_master_page(db::Connection& conn, const std::string& account_id,
                                          const std::optional<std::string>& changed_since, std::int64_t after_rowid,
                                          std::size_t page_events) {
  const std::string columns = "SELECT " + std::string(storage::kEventLightColumns) + ", rowid FROM events ";
  auto stmt = changed_since
                  ? conn.prepare(db::Cached{
                        columns +
                        "WHERE account_id = ?1 AND rowid > ?2 AND +deleted = 0 AND recurrence_id IS NULL AND "
                        "(updated_at >= ?4 OR NOT EXISTS (SELECT 1 FROM instances i WHERE i.event_id = events.id) OR "
                        "(" + recur_text::rrule_input::recurs_sql("events") +
                        " AND EXISTS (SELECT 1 FROM events x WHERE x.calendar_id = events.calendar_id "
                        "AND x.uid = events.uid AND x.recurrence_id IS NOT NULL AND x.updated_at >= ?4))) "
                        "ORDER BY rowid LIMIT ?3"})
                  : conn.prepare(db::Cached{columns +
                                            "WHERE account_id = ? AND rowid > ? AND +deleted = 0 AND "
                                            "recurrence_id IS NULL ORDER BY rowid LIMIT ?"});
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(account_id, after_rowid, static_cast<std::int64_t>(page_events));
  if (changed_since) stmt->bind(4, *changed_since);
  const int rowid_column = stmt->column_count() - 1;
  MasterPage page;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto event = storage::event_from_row(*stmt);
    if (!event) return std::unexpected(event.error());
    page.last_rowid = stmt->column_int(rowid_column);
    page.events.push_back(std::move(*event));
  }
  return page;
}

// The exception rows of the page's series, by the (calendar, uid) index: the unary plus keeps the planner from
// walking the whole account's index instead, once a page.
ExpandResult<std::vector<models::Event>> read_page_exceptions(db::Connection& conn, const std::string& account_id,
                                                              const std::vector<models::Event>& masters) {
  nlohmann::json series = nlohmann::json::array();
  for (const auto& e : masters)
    if (recur_text::rrule_input::recurs(e)) series.push_back(nlohmann::json::array({e.calendar_id, e.uid}));
  std::vector<models::Event> out;
  if (series.empty()) return out;
  auto stmt = conn.prepare(db::Cached{
      "SELECT " + std::string(storage::kEventLightColumns) +
      " FROM events WHERE (calendar_id, uid) IN (SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM "
      "json_each(?)) AND +account_id = ? AND +deleted = 0 AND recurrence_id IS NOT NULL"});
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(series.dump(), account_id);
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto event = storage::event_from_row(*stmt);
    if (!event) return std::unexpected(event.error());
    out.push_back(std::move(*event));
  }
  return out;
}

ExpandResult<std::unordered_map<std::string, std::vector<ExpandedInstance>>> read_page_instances(
    db::Connection& conn, const std::vector<models::Event>& masters) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& e : masters) ids.push_back(e.id);
  auto stmt = conn.prepare(db::Cached{
      "SELECT event_id, begin_time, end_time, exception_event_id, recurrence_id FROM instances WHERE event_id IN "
      "(SELECT value FROM json_each(?))"});
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(ids.dump());
  std::unordered_map<std::string, std::vector<ExpandedInstance>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out[stmt->column_text(0)].push_back({stmt->column_text(1), stmt->column_text(2), stmt->column_optional_text(3),
                                         stmt->column_optional_text(4)});
  }
  return out;
}

struct ExpansionPage {
  std::vector<models::Event> events;
  std::unordered_map<SeriesKey, std::vector<models::Event>, SeriesKeyHash> exceptions_by_series;
  std::unordered_map<std::string, std::vector<ExpandedInstance>> stored_by_event;
  ZonesByEvent zones_by_event;
  std::int64_t last_rowid = 0;
};

ExpandResult<ExpansionPage> read_expansion_page(db::Connection& conn, const std::string& account_id,
                                                const std::optional<std::string>& changed_since,
                                                std::int64_t after_rowid, std::size_t page_events) {
  auto masters = read_master_page(conn, account_id, changed_since, after_rowid, page_events);
  if (!masters) return std::unexpected(masters.error());
  ExpansionPage page;
  page.events = std::move(masters->events);
  page.last_rowid = masters->last_rowid;
  if (page.events.empty()) return page;
  auto exceptions = read_page_exceptions(conn, account_id, page.events);
  if (!exceptions) return std::unexpected(exceptions.error());
  for (auto& x : *exceptions) {
    SeriesKey key{x.calendar_id, x.uid};
    page.exceptions_by_series[std::move(key)].push_back(std::move(x));
  }
  auto stored = read_page_instances(conn, page.events);
  if (!stored) return std::unexpected(stored.error());
  page.stored_by_event = std::move(*stored);
  auto zones = stored_zones_of(conn, page.events);
  if (!zones) return std::unexpected(zones.error());
  page.zones_by_event = std::move(*zones);
  return page;
}

// Rows of several events that changed, written together: one commit per batch instead of one per event is what a
// first sync of a large calendar spends its time on otherwise.
struct PendingEventRows {
  std::string event_id;
  std::optional<std::string> expected_updated_at;
  std::vector<ExpandedInstance> rows;
};

// Each commit rewrites every index page its rows touched, and the event-keyed index takes the rows of a batch all
// over its pages: at 200 events a batch a first sync of 10,000 events wrote the same pages some fifty times. Ten
// times as large, a batch still commits under the store's 300 ms slow-write mark, and the first sync ran a third
// faster; larger batches gained nothing more.
constexpr std::size_t kExpansionBatchEvents = 2000;
constexpr std::size_t kExpansionBatchRows = 40'000;

// Statements for a whole batch: its guards in one read, its old rows in one delete, its new rows a chunk of rows
// per insert. Run one event at a time, the statements themselves cost a first sync more than the rows they write.
constexpr std::size_t kInstanceInsertChunkRows = 64;

const std::string& instance_insert_chunk_sql(std::size_t rows) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out(kInstanceInsertChunkRows + 1);
    for (std::size_t n = 1; n <= kInstanceInsertChunkRows; ++n) {
      std::string sql = "INSERT INTO instances (event_id, begin_time, end_time, exception_event_id, recurrence_id) VALUES ";
      for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
      out[n] = std::move(sql);
    }
    return out;
  }();
  return texts[rows];
}

std::string instance_batch_ids_json(const std::vector<const std::string*>& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto* t : texts) out.push_back(*t);
  return out.dump();
}

// The events of the batch whose rows may be written: those not edited since the expansion read them.
ExpandResult<std::vector<const PendingEventRows*>> writable_batch_events(db::Connection& conn,
                                                                         std::span<const PendingEventRows> batch,
                                                                         std::vector<const std::string*>& skipped) {
  std::vector<const std::string*> ids;
  ids.reserve(batch.size());
  for (const auto& pending : batch) ids.push_back(&pending.event_id);
  auto stmt = conn.prepare(
      db::Cached{"SELECT e.id, e.updated_at FROM json_each(?) j JOIN events e ON e.id = j.value"});
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(instance_batch_ids_json(ids));
  std::unordered_map<std::string, std::string> current;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    current.emplace(stmt->column_text(0), stmt->column_text(1));
  }
  std::vector<const PendingEventRows*> out;
  out.reserve(batch.size());
  for (const auto& pending : batch) {
    if (pending.expected_updated_at) {
      const auto found = current.find(pending.event_id);
      if (found == current.end() || found->second != *pending.expected_updated_at) {
        skipped.push_back(&pending.event_id);
        continue;
      }
    }
    out.push_back(&pending);
  }
  return out;
}

ExpandResult<void> replace_batch_rows_on_conn(db::Connection& conn, const std::vector<const PendingEventRows*>& events) {
  if (events.empty()) return {};
  std::vector<const std::string*> ids;
  ids.reserve(events.size());
  for (const auto* pending : events) ids.push_back(&pending->event_id);
  auto cleared = db::execute(conn, db::Cached{"DELETE FROM instances WHERE event_id IN (SELECT value FROM json_each(?))"},
                             instance_batch_ids_json(ids));
  if (!cleared) return fail(cleared.error());
  struct RowRef {
    const std::string* event_id;
    const ExpandedInstance* row;
  };
  std::vector<RowRef> rows;
  for (const auto* pending : events) {
    for (const auto& r : pending->rows) rows.push_back({&pending->event_id, &r});
  }
  for (std::size_t at = 0; at < rows.size(); at += kInstanceInsertChunkRows) {
    const std::size_t n = std::min(kInstanceInsertChunkRows, rows.size() - at);
    auto stmt = conn.prepare(db::Cached{instance_insert_chunk_sql(n)});
    if (!stmt) return fail(stmt.error());
    int index = 1;
    for (std::size_t i = at; i < at + n; ++i) {
      stmt->bind(index++, *rows[i].event_id);
      stmt->bind(index++, rows[i].row->begin_time);
      stmt->bind(index++, rows[i].row->end_time);
      stmt->bind(index++, rows[i].row->exception_event_id);
      stmt->bind(index++, rows[i].row->recurrence_id);
    }
    auto done = stmt->run();
    if (!done) return fail(done.error());
  }
  return {};
}

// A batch holds the write lock in slices: a transaction takes slice after slice, and commits as soon as another
// writer (a user's edit) waits for the lock, or once it has held it for the cap; the next slices follow in a new
// one. A 2,000-event batch in one transaction held the lock for a second and more on a large calendar, and an
// edit waited all of it; with nobody waiting, the batch still commits rarely, which is what keeps a first sync
// fast. A slice is small because an edit makes several writes, each of which may wait for the slice in hand: at
// 50 events an edit during a large expansion took 100-150 ms more than alone in the sanitizer build. The hold is
// capped short too: until the caller's frame has been read, nobody is seen waiting, and a transaction that ran on
// for 100 ms kept an edit waiting as long on two loaded cores.
constexpr std::size_t kExpansionSliceEvents = 10;
constexpr auto kExpansionHoldCap = std::chrono::milliseconds(25);

// The batch in transactions of a bounded hold; when one fails, each event it had not committed on its own, so that
// one bad event does not keep the others' rows out. The first error is handed back.
asio::awaitable<std::optional<std::string>> write_pending_batch(db::pool::PoolHandle pool,
                                                                std::vector<PendingEventRows>& batch,
                                                                bool background) {
  if (batch.empty()) co_return std::nullopt;
  std::optional<std::string> batch_error;
  std::size_t committed_upto = 0;
  while (committed_upto < batch.size() && !batch_error) {
    std::optional<db::pool::Transaction> tx;
    std::optional<db::pool::BackgroundTransaction> background_tx;
    if (background) {
      auto opened = co_await db::pool::begin_background_immediate(pool);
      if (opened) background_tx.emplace(std::move(*opened));
      else batch_error = opened.error().text();
    } else {
      auto opened = co_await db::pool::begin_immediate(pool);
      if (opened) tx.emplace(std::move(*opened));
      else batch_error = opened.error().text();
    }
    if (batch_error) break;
    db::pool::Transaction& t = background ? background_tx->tx : *tx;
    const auto opened_at = steady_clock::now();
    std::vector<const std::string*> skipped;
    std::size_t at = committed_upto;
    while (at < batch.size() && !batch_error) {
      const std::size_t n = std::min(kExpansionSliceEvents, batch.size() - at);
      auto writable = writable_batch_events(t.conn(), std::span<const PendingEventRows>(batch).subspan(at, n), skipped);
      if (!writable) {
        batch_error = writable.error();
        break;
      }
      auto replaced = replace_batch_rows_on_conn(t.conn(), *writable);
      if (!replaced) {
        batch_error = replaced.error();
        break;
      }
      at += n;
      if (pool->foreground_writers_waiting() > 0 || steady_clock::now() - opened_at >= kExpansionHoldCap) break;
    }
    if (!batch_error) {
      auto committed = t.commit();
      if (!committed) batch_error = committed.error().text();
    }
    db::pool::log_write_duration("calendar_tx_hold", steady_clock::now() - opened_at, !batch_error);
    if (batch_error) break;
    for (const auto* id : skipped) log_skipped_instance_write(*id);
    committed_upto = at;
    // The writer the slice committed for may be a command that has yet to run on this worker.
    if (committed_upto < batch.size()) {
      co_await rt::yield_now();
    }
  }
  if (!batch_error) {
    batch.clear();
    co_return std::nullopt;
  }
  std::optional<std::string> first_error;
  const std::span<PendingEventRows> rest = std::span<PendingEventRows>(batch).subspan(committed_upto);
  for (auto& pending : rest) {
    auto done = co_await replace_instances_if_changed(pool, pending.event_id, std::move(pending.rows), background,
                                                      pending.expected_updated_at);
    if (!done) {
      logging::warn(kTarget, "이벤트 인스턴스 쓰기 실패 (id={}): {}", pending.event_id, done.error());
      if (!first_error) first_error = done.error();
    }
  }
  batch.clear();
  co_return first_error;
}

}  // namespace

asio::awaitable<ExpandResult<std::size_t>> expand_event_instances_with_admission(db::pool::PoolHandle pool,
                                                                                 models::Event e, std::string range_start,
                                                                                 std::string range_end, bool background) {
  if (e.recurrence_id) co_return std::size_t{0};
  std::vector<models::Event> exceptions;
  if (recur_text::rrule_input::recurs(e)) {
    auto read = co_await storage::get_exception_events_light(pool, e.calendar_id, e.uid);
    if (!read) co_return std::unexpected(read.error());
    exceptions = std::move(*read);
  }
  auto zones = co_await own_zones_of_event(pool, e);
  if (!zones) co_return std::unexpected(zones.error());
  auto done = co_await expand_one_event(pool, e, exceptions, std::nullopt, range_start, range_end, background,
                                        std::move(*zones));
  co_return done;
}

asio::awaitable<ExpandResult<std::size_t>> expand_event_instances(db::pool::PoolHandle pool, models::Event event,
                                                                  std::string range_start, std::string range_end) {
  auto done = co_await expand_event_instances_with_admission(std::move(pool), std::move(event), std::move(range_start),
                                                             std::move(range_end), false);
  co_return done;
}

ExpandResult<std::vector<std::pair<std::string, ExpandedInstance>>> compute_rows_on_conn(
    db::Connection& conn, const std::vector<models::Event>& masters, std::string_view range_start,
    std::string_view range_end) {
  std::vector<std::pair<std::string, ExpandedInstance>> out;
  // The exceptions are read by account, as a pass reads them.
  std::map<std::string, std::vector<models::Event>> by_account;
  for (const auto& e : masters)
    if (!e.recurrence_id) by_account[e.account_id].push_back(e);
  for (const auto& [account_id, events] : by_account) {
    auto exceptions = read_page_exceptions(conn, account_id, events);
    if (!exceptions) return std::unexpected(exceptions.error());
    std::unordered_map<SeriesKey, std::vector<models::Event>, SeriesKeyHash> by_series;
    for (auto& x : *exceptions) by_series[SeriesKey{x.calendar_id, x.uid}].push_back(std::move(x));
    auto zones = stored_zones_of(conn, events);
    if (!zones) return std::unexpected(zones.error());
    static const std::vector<models::Event> kNoExceptions;
    for (const auto& e : events) {
      const auto found = by_series.find(SeriesKey{e.calendar_id, e.uid});
      auto own = zones->find(e.id);
      auto computed = [&] {
        const tz::ZoneScope scope(own == zones->end() ? std::vector<tz::Zone>{} : own->second);
        return compute_instances(e, found == by_series.end() ? kNoExceptions : found->second, range_start, range_end);
      }();
      if (!computed) {
        if (!computed.error().starts_with(kRruleParseFailed)) return std::unexpected(computed.error());
        computed = std::vector<ExpandedInstance>{single_row(e)};
      }
      for (auto& row : *computed) out.emplace_back(e.id, std::move(row));
    }
  }
  return out;
}

ExpandResult<std::vector<FirstOccurrence>> first_occurrences_on_conn(db::Connection& conn,
                                                                     const std::vector<models::Event>& masters,
                                                                     tz::Instant from, tz::Instant to) {
  std::vector<FirstOccurrence> out;
  if (!(from < to)) return out;
  auto zones = stored_zones_of(conn, masters);
  if (!zones) return std::unexpected(zones.error());
  for (const auto& e : masters) {
    if (e.recurrence_id || !recur_text::rrule_input::recurs(e) || recur_text::rrule_input::is_empty_series(e)) continue;
    auto set = parse_set(recur_text::rrule_input::build(e));
    if (!set) continue;
    auto own = zones->find(e.id);
    const tz::ZoneScope scope(own == zones->end() ? std::vector<tz::Zone>{} : own->second);
    const auto found = between(*set, from, to, 1);
    // A rule that gave up before reaching the range may have occurrences there too.
    if (found.items.empty()) {
      if (found.truncated) out.push_back({e.id, std::nullopt});
    } else if (found.items.front().instant < to) {
      out.push_back({e.id, found.items.front().instant});
    }
  }
  return out;
}

asio::awaitable<ExpandResult<bool>> expand_series_for_listing(db::pool::PoolHandle pool, models::Event e,
                                                              std::string range_start, std::string range_end,
                                                              std::size_t most_occurrences) {
  if (e.recurrence_id) co_return false;
  auto exceptions = co_await storage::get_exception_events_light(pool, e.calendar_id, e.uid);
  if (!exceptions) co_return std::unexpected(exceptions.error());
  auto zones = co_await own_zones_of_event(pool, e);
  if (!zones) co_return std::unexpected(zones.error());
  bool truncated = false;
  auto computed = [&] {
    const tz::ZoneScope own(std::move(*zones));
    return compute_instances(e, *exceptions, range_start, range_end, &truncated, nullptr,
                             WhenCut::first_occurrences, most_occurrences);
  }();
  // A rule that cannot be expanded keeps its one row at the event's start, and the listing names the series as
  // not listed whole after it.
  if (!computed && computed.error().starts_with(kRruleParseFailed)) {
    computed = std::vector<ExpandedInstance>{single_row(e)};
    truncated = true;
  }
  if (!computed) co_return std::unexpected(computed.error());
  auto written = co_await write_event_rows(pool, e, std::move(*computed), std::nullopt, false);
  if (!written) co_return std::unexpected(written.error());
  co_return truncated;
}

namespace {

// One page of masters expanded, in the order of its events: each changed event's rows, or a failure to report.
struct ExpandedPageItem {
  std::optional<PendingEventRows> changed;
  std::optional<std::string> error;
};
struct ExpandedPage {
  std::vector<ExpandedPageItem> items;
  std::size_t events = 0;  // masters read
  std::size_t total = 0;   // rows computed
  std::int64_t last_rowid = 0;
};

// How long a page's computing keeps its worker before it lets queued work (a command) run.
constexpr auto kComputeRun = std::chrono::milliseconds(5);

// The page's three reads and each master's expansion, compared with its stored rows; nothing written. It owns what
// it reads, as it may run beside the writing of the page before it (a page's events are not the page before's).
asio::awaitable<ExpandResult<ExpandedPage>> expand_page(db::pool::PoolHandle pool, std::string account_id,
                                                        std::optional<std::string> changed_since,
                                                        std::string range_start, std::string range_end,
                                                        std::int64_t after_rowid, std::size_t page_events) {
  static const std::vector<models::Event> kNoExceptions;
  ExpansionPage page;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    auto read = read_expansion_page(conn->get(), account_id, changed_since, after_rowid, page_events);
    if (!read) co_return std::unexpected(read.error());
    page = std::move(*read);
  }
  ExpandedPage out;
  out.events = page.events.size();
  out.last_rowid = page.last_rowid;
  out.items.reserve(page.events.size());
  auto& exceptions_by_series = page.exceptions_by_series;
  auto& stored_by_event = page.stored_by_event;
  rt::YieldEvery step_aside(kComputeRun);
  for (auto& e : page.events) {
    co_await step_aside.step();
    const std::vector<models::Event>* exceptions = &kNoExceptions;
    if (recur_text::rrule_input::recurs(e)) {
      auto found = exceptions_by_series.find(SeriesKey{e.calendar_id, e.uid});
      if (found != exceptions_by_series.end()) exceptions = &found->second;
    }
    std::vector<ExpandedInstance> stored;
    if (auto found = stored_by_event.find(e.id); found != stored_by_event.end()) stored = std::move(found->second);
    bool truncated = false;
    std::size_t occurrence_count = 0;
    const auto own_zones = page.zones_by_event.find(e.id);
    auto computed = [&] {
      const tz::ZoneScope own(own_zones == page.zones_by_event.end() ? std::vector<tz::Zone>{} : own_zones->second);
      return compute_instances(e, *exceptions, range_start, range_end, &truncated, &occurrence_count,
                               WhenCut::no_rows);
    }();
    std::vector<ExpandedInstance> rows;
    if (computed) {
      rows = std::move(*computed);
      out.total += rows.size();
      note_expansion(e.account_id, e.id, truncated);
      if (truncated)
        logging::warn(kTarget, "이벤트 {} 인스턴스 확장이 상한 {}개에서 절단됨 (범위 {} ~ {}) — 이후 occurrence 는 미표시",
                      e.id, occurrence_count, range_start, range_end);
    } else if (computed.error().starts_with(kRruleParseFailed)) {
      // As for one event: an unreadable rule leaves one row at the event's start.
      logging::warn(kTarget, "이벤트 인스턴스 확장 skip — 지속 오류 (id={}, uid={}, summary={}, rrule={}): {}", e.id, e.uid,
                    shown(e.summary), shown(e.rrule), computed.error());
      rows.push_back(single_row(e));
      note_expansion(e.account_id, e.id, true);
    } else {
      logging::warn(kTarget, "이벤트 인스턴스 확장 실패 (id={}, uid={}, summary={}, rrule={}): {}", e.id, e.uid,
                    shown(e.summary), shown(e.rrule), computed.error());
      out.items.push_back({std::nullopt, computed.error()});
      continue;
    }
    sort_rows(rows);
    sort_rows(stored);
    if (rows == stored) continue;
    out.items.push_back({PendingEventRows{e.id, e.updated_at, std::move(rows)}, std::nullopt});
  }
  co_return out;
}

// A batch written by a task of its own, which owns it.
asio::awaitable<std::optional<std::string>> write_owned_batch(db::pool::PoolHandle pool,
                                                              std::vector<PendingEventRows> batch, bool background) {
  auto failed = co_await write_pending_batch(pool, batch, background);
  co_return failed;
}

// The failure a pass reports: the first in the order of the events, whether computing or writing met it (a batch's
// write counts at the event that filled it).
struct FirstFailure {
  std::optional<std::pair<std::size_t, std::string>> first;
  void note(std::size_t at, std::optional<std::string> error) {
    if (error && (!first || at < first->first)) first.emplace(at, std::move(*error));
  }
};

using BatchWrite = rt::TaskHandle<std::optional<std::string>>;

// The batch being written, if any, waited for; its failure counts at the event that filled it.
asio::awaitable<void> finish_writing(std::optional<BatchWrite>& writing, std::size_t at, FirstFailure& failure) {
  if (!writing) co_return;
  auto joined = co_await writing->join();
  writing.reset();
  if (joined) {
    failure.note(at, std::move(*joined));
  } else {
    failure.note(at, std::string("instance write: ") + joined.error().what());
  }
}

asio::awaitable<ExpandResult<std::size_t>> expand_masters(db::pool::PoolHandle pool, std::string account_id,
                                                         std::optional<std::string> changed_since,
                                                         std::string range_start, std::string range_end,
                                                         bool background, std::size_t page_events) {
  // A page of masters at a time: three reads (masters, their exceptions, their stored rows), then the events whose
  // set changed written in batches; a pass over an unchanged account writes nothing. Where there is a process
  // runtime, a full batch is written by a task on it while the next pages are read and expanded: on a first sync
  // the expansion and the writing each took about half the pass. One batch is written at a time, in order.
  std::size_t total = 0;
  FirstFailure failure;
  std::vector<PendingEventRows> batch;
  std::size_t batch_rows = 0;
  std::size_t position = 0;
  std::int64_t after_rowid = 0;
  page_events = std::max<std::size_t>(page_events, 1);
  const bool overlap = rt::has_process_runtime();
  std::optional<BatchWrite> writing;
  std::size_t writing_at = 0;
  std::optional<std::string> stopped;  // a read that failed ends the pass, after the batch being written
  while (true) {
    auto page = co_await expand_page(pool, account_id, changed_since, range_start, range_end, after_rowid, page_events);
    if (!page) {
      stopped = std::move(page.error());
      break;
    }
    if (page->events == 0) break;
    after_rowid = page->last_rowid;
    total += page->total;
    for (auto& item : page->items) {
      const std::size_t at = position++;
      if (item.error) {
        failure.note(at, std::move(item.error));
        continue;
      }
      batch_rows += item.changed->rows.size();
      batch.push_back(std::move(*item.changed));
      if (batch.size() < kExpansionBatchEvents && batch_rows < kExpansionBatchRows) continue;
      co_await finish_writing(writing, writing_at, failure);
      if (overlap) {
        writing = rt::spawn(rt::process_executor(), write_owned_batch(pool, std::move(batch), background));
        writing_at = at;
        batch = {};
      } else {
        auto failed = co_await write_pending_batch(pool, batch, background);
        failure.note(at, std::move(failed));
      }
      batch_rows = 0;
    }
    if (page->events < page_events) break;
  }
  co_await finish_writing(writing, writing_at, failure);
  if (stopped) co_return std::unexpected(std::move(*stopped));
  auto failed = co_await write_pending_batch(pool, batch, background);
  failure.note(position, std::move(failed));
  if (failure.first) co_return std::unexpected(std::move(failure.first->second));
  co_return total;
}

}  // namespace

asio::awaitable<ExpandResult<std::size_t>> expand_all_instances_with_admission(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string range_start,
                                                                               std::string range_end, bool background,
                                                                               std::size_t page_events) {
  auto done = co_await expand_masters(std::move(pool), std::move(account_id), std::nullopt, std::move(range_start),
                                      std::move(range_end), background, page_events);
  co_return done;
}

asio::awaitable<ExpandResult<std::size_t>> expand_changed_instances_with_admission(
    db::pool::PoolHandle pool, std::string account_id, std::string changed_since, std::string range_start,
    std::string range_end, bool background, std::size_t page_events) {
  auto done = co_await expand_masters(std::move(pool), std::move(account_id), std::move(changed_since),
                                      std::move(range_start), std::move(range_end), background, page_events);
  co_return done;
}

}  // namespace brimlet::calendar::recurrence
