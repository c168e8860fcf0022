#include "calendar/recurrence/instances.h"

#include "calendar/db_failure.h"
#include <algorithm>
#include <unordered_map>

#include "calendar/recur_text/parse.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/storage/events.h"
#include "calendar/storage/mappers.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::recurrence {
namespace {

using namespace std::chrono;
namespace parse = recur_text::parse;

constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::recurrence";

std::string shown(const std::optional<std::string>& value) { return value ? "Some(" + *value + ")" : "None"; }

std::string wall_text(tz::Wall wall, bool date_only) {
  const std::string utc = storage::format_utc_z(tz::Instant{wall.time_since_epoch()});
  return date_only ? utc.substr(0, 10) : utc.substr(0, 19);
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The one row of an event that is not expanded: its own start and end in UTC where they can be converted.
ExpandedInstance single_row(const models::Event& e) {
  std::string end_source = e.dtstart;
  if (e.dtend)
    end_source = *e.dtend;
  else if (e.duration) {
    if (auto end = parse::compute_end_from_duration(e.dtstart, *e.duration)) end_source = *end;
  }
  return {parse::convert_to_utc(e.dtstart, e.event_timezone), parse::convert_to_utc(end_source, e.event_timezone),
          std::nullopt, std::nullopt};
}

bool within_text_years(tz::Instant instant) {
  const year y = year_month_day{floor<days>(instant)}.year();
  return y >= year{0} && y <= year{9999};
}

}  // namespace

ExpandResult<Occurrences> collect_occurrences_within_window(const RecurrenceSet& set, const models::Event& e,
                                                            std::string_view range_start, std::string_view range_end) {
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
  }
  // Occurrences that began before the range but still run at its start are found too.
  constexpr std::int64_t kMaxWidening = 10LL * 366 * 1440;
  const std::int64_t widening = std::clamp<std::int64_t>(length, 1, kMaxWidening);
  const tz::Instant window_start = *start - minutes{widening};
  const std::int64_t span = duration_cast<minutes>(*end - window_start).count() + 1;
  const std::size_t limit = static_cast<std::size_t>(std::clamp<std::int64_t>(span, 730, 65535));
  return between(set, window_start, *end, limit);
}

ExpandResult<std::vector<ExpandedInstance>> compute_instances(const models::Event& e,
                                                              const std::vector<models::Event>& exceptions,
                                                              std::string_view range_start, std::string_view range_end,
                                                              bool* truncated, std::size_t* occurrence_count) {
  std::vector<ExpandedInstance> out;
  if (!e.rrule) {
    out.push_back(single_row(e));
    return out;
  }
  if (recur_text::rrule_input::is_empty_series(e)) return out;
  auto set = parse_set(recur_text::rrule_input::build(e));
  if (!set) return std::unexpected(std::string(kRruleParseFailed) + set.error());
  auto occurrences = collect_occurrences_within_window(*set, e, range_start, range_end);
  if (!occurrences) return std::unexpected(occurrences.error());
  if (truncated) *truncated = occurrences->truncated;
  if (occurrence_count) *occurrence_count = occurrences->items.size();
  // The event's own length in wall minutes, read once for all its occurrences.
  std::optional<std::int64_t> own_length;
  if (!e.duration && e.dtend) {
    const auto a = parse::parse_datetime_to_minutes(e.dtstart), b = parse::parse_datetime_to_minutes(*e.dtend);
    if (a && b) own_length = *b - *a;
  }
  std::unordered_map<std::string, const models::Event*> by_recurrence;
  for (const auto& x : exceptions)
    if (x.recurrence_id) by_recurrence[*x.recurrence_id] = &x;
  for (const auto& o : occurrences->items) {
    const std::string u = storage::format_utc_z(o.instant);
    if (!(u < range_end)) break;
    const std::string local = wall_text(o.wall, false);
    const std::string date = local.substr(0, 10);
    const std::string recurrence_id = e.all_day ? date : (e.event_timezone ? local : u);
    const models::Event* exception = nullptr;
    if (!by_recurrence.empty()) {
      for (const auto* key : {&u, &local, &date}) {
        auto it = by_recurrence.find(*key);
        if (it != by_recurrence.end()) {
          exception = it->second;
          break;
        }
      }
    }
    if (exception) {
      if (upper(exception->status) == "CANCELLED") continue;
      std::string end_source = exception->dtstart;
      if (exception->duration)
        end_source = parse::compute_end_from_duration(exception->dtstart, *exception->duration).value_or(exception->dtstart);
      else if (exception->dtend)
        end_source = *exception->dtend;
      const auto zone = exception->event_timezone ? exception->event_timezone : e.event_timezone;
      ExpandedInstance row{parse::convert_to_utc(exception->dtstart, zone), parse::convert_to_utc(end_source, zone),
                           exception->id, exception->recurrence_id};
      if (row.end_time > range_start && row.begin_time < range_end) out.push_back(std::move(row));
      continue;
    }
    std::string end = u;
    if (e.duration) {
      end = parse::compute_end_from_duration(u, *e.duration).value_or(u);
    } else if (own_length) {
      // An instant of years 0-9999 reads back from its text as itself: its minutes are taken without the round trip.
      const auto m = within_text_years(o.instant)
                         ? std::optional<std::int64_t>(o.instant.time_since_epoch().count() / 60)
                         : parse::parse_datetime_to_minutes(u);
      if (m) {
        const std::int64_t minutes_at = *m + *own_length;
        constexpr std::int64_t kMaxMinutes = 253402300799 / 60;
        end = (minutes_at < -kMaxMinutes || minutes_at > kMaxMinutes)
                  ? std::string()
                  : storage::format_utc_z(tz::Instant{minutes{minutes_at}});
      }
    }
    if (end > range_start) out.push_back({u, end, std::nullopt, recurrence_id});
  }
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
  std::sort(instances.begin(), instances.end());
  std::sort(stored.begin(), stored.end());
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

// One event's expansion, written if its set changed (the whole-account pass reads every event's rows at once).
asio::awaitable<ExpandResult<std::size_t>> expand_one_event(db::pool::PoolHandle pool, const models::Event& e,
                                                            const std::vector<models::Event>& exceptions,
                                                            std::optional<std::vector<ExpandedInstance>> stored,
                                                            const std::string& range_start,
                                                            const std::string& range_end, bool background) {
  bool truncated = false;
  std::size_t occurrence_count = 0;
  auto computed = compute_instances(e, exceptions, range_start, range_end, &truncated, &occurrence_count);
  if (!computed) {
    if (computed.error().starts_with(kRruleParseFailed)) {
      // A rule that cannot be read (an edit made it so) must not leave the old rule's occurrences on view: the
      // event keeps one row at its own start, and the error still reports the rule.
      std::vector<ExpandedInstance> fallback{single_row(e)};
      auto replaced = co_await write_event_rows(pool, e, std::move(fallback), std::move(stored), background);
      if (!replaced) co_return std::unexpected(replaced.error());
    }
    co_return std::unexpected(computed.error());
  }
  auto written = co_await write_event_rows(pool, e, std::move(*computed), std::move(stored), background);
  if (!written) co_return written;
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

// The account's rows of one shape, each read by a single statement.
ExpandResult<std::vector<models::Event>> read_account_events(db::Connection& conn, const std::string& account_id,
                                                             bool exceptions) {
  auto stmt = conn.prepare(db::Cached{"SELECT " + std::string(storage::kEventLightColumns) +
                                      " FROM events WHERE account_id = ? AND deleted = 0 AND recurrence_id IS " +
                                      (exceptions ? "NOT NULL" : "NULL")});
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(account_id);
  std::vector<models::Event> out;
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

ExpandResult<std::unordered_map<std::string, std::vector<ExpandedInstance>>> read_account_instances(
    db::Connection& conn, const std::string& account_id) {
  auto stmt = conn.prepare(db::Cached{
      "SELECT i.event_id, i.begin_time, i.end_time, i.exception_event_id, i.recurrence_id FROM instances i JOIN events "
      "e ON e.id = i.event_id WHERE e.account_id = ? AND e.deleted = 0 AND e.recurrence_id IS NULL"});
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(account_id);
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

// Rows of several events that changed, written together: one commit per batch instead of one per event is what a
// first sync of a large calendar spends its time on otherwise.
struct PendingEventRows {
  std::string event_id;
  std::optional<std::string> expected_updated_at;
  std::vector<ExpandedInstance> rows;
};

constexpr std::size_t kExpansionBatchEvents = 200;
constexpr std::size_t kExpansionBatchRows = 10'000;

// The batch in one transaction; when that fails, each event on its own, so that one bad event does not keep the
// others' rows out. The first error is handed back.
asio::awaitable<std::optional<std::string>> write_pending_batch(db::pool::PoolHandle pool,
                                                                std::vector<PendingEventRows>& batch,
                                                                bool background) {
  if (batch.empty()) co_return std::nullopt;
  std::optional<db::pool::Transaction> tx;
  std::optional<db::pool::BackgroundTransaction> background_tx;
  std::optional<std::string> batch_error;
  if (background) {
    auto opened = co_await db::pool::begin_background_immediate(pool);
    if (opened) background_tx.emplace(std::move(*opened));
    else batch_error = opened.error().text();
  } else {
    auto opened = co_await db::pool::begin_immediate(pool);
    if (opened) tx.emplace(std::move(*opened));
    else batch_error = opened.error().text();
  }
  std::vector<const std::string*> skipped;
  if (!batch_error) {
    db::pool::Transaction& t = background ? background_tx->tx : *tx;
    const auto opened_at = steady_clock::now();
    for (const auto& pending : batch) {
      auto replaced = replace_event_rows_on_conn(t.conn(), pending.event_id, pending.rows, pending.expected_updated_at);
      if (!replaced) {
        batch_error = replaced.error();
        break;
      }
      if (!*replaced) skipped.push_back(&pending.event_id);
    }
    if (!batch_error) {
      auto committed = t.commit();
      if (!committed) batch_error = committed.error().text();
    }
    db::pool::log_write_duration("calendar_tx_hold", steady_clock::now() - opened_at, !batch_error);
  }
  tx.reset();
  background_tx.reset();
  if (!batch_error) {
    for (const auto* id : skipped) log_skipped_instance_write(*id);
    batch.clear();
    co_return std::nullopt;
  }
  std::optional<std::string> first_error;
  for (auto& pending : batch) {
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
  if (e.rrule) {
    auto read = co_await storage::get_exception_events(pool, e.calendar_id, e.uid);
    if (!read) co_return std::unexpected(read.error());
    exceptions = std::move(*read);
  }
  auto done = co_await expand_one_event(pool, e, exceptions, std::nullopt, range_start, range_end, background);
  co_return done;
}

asio::awaitable<ExpandResult<std::size_t>> expand_event_instances(db::pool::PoolHandle pool, models::Event event,
                                                                  std::string range_start, std::string range_end) {
  auto done = co_await expand_event_instances_with_admission(std::move(pool), std::move(event), std::move(range_start),
                                                             std::move(range_end), false);
  co_return done;
}

asio::awaitable<ExpandResult<std::size_t>> expand_all_instances_with_admission(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string range_start,
                                                                               std::string range_end, bool background) {
  // Three reads for the whole account (masters, exceptions, stored rows), then the events whose set changed written
  // in batches: a pass over an unchanged account writes nothing.
  std::vector<models::Event> events;
  std::unordered_map<SeriesKey, std::vector<models::Event>, SeriesKeyHash> exceptions_by_series;
  std::unordered_map<std::string, std::vector<ExpandedInstance>> stored_by_event;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    auto masters = read_account_events(conn->get(), account_id, false);
    if (!masters) co_return std::unexpected(masters.error());
    events = std::move(*masters);
    auto exceptions = read_account_events(conn->get(), account_id, true);
    if (!exceptions) co_return std::unexpected(exceptions.error());
    for (auto& x : *exceptions) {
      SeriesKey key{x.calendar_id, x.uid};
      exceptions_by_series[std::move(key)].push_back(std::move(x));
    }
    auto stored = read_account_instances(conn->get(), account_id);
    if (!stored) co_return std::unexpected(stored.error());
    stored_by_event = std::move(*stored);
  }
  static const std::vector<models::Event> kNoExceptions;
  std::size_t total = 0;
  std::optional<std::string> first_error;
  std::vector<PendingEventRows> batch;
  std::size_t batch_rows = 0;
  for (auto& e : events) {
    const std::vector<models::Event>* exceptions = &kNoExceptions;
    if (e.rrule) {
      auto found = exceptions_by_series.find(SeriesKey{e.calendar_id, e.uid});
      if (found != exceptions_by_series.end()) exceptions = &found->second;
    }
    std::vector<ExpandedInstance> stored;
    if (auto found = stored_by_event.find(e.id); found != stored_by_event.end()) stored = std::move(found->second);
    bool truncated = false;
    std::size_t occurrence_count = 0;
    auto computed = compute_instances(e, *exceptions, range_start, range_end, &truncated, &occurrence_count);
    std::vector<ExpandedInstance> rows;
    if (computed) {
      rows = std::move(*computed);
      total += rows.size();
      if (truncated)
        logging::warn(kTarget, "이벤트 {} 인스턴스 확장이 상한 {}개에서 절단됨 (범위 {} ~ {}) — 이후 occurrence 는 미표시",
                      e.id, occurrence_count, range_start, range_end);
    } else if (computed.error().starts_with(kRruleParseFailed)) {
      // As for one event: an unreadable rule leaves one row at the event's start.
      logging::warn(kTarget, "이벤트 인스턴스 확장 skip — 지속 오류 (id={}, uid={}, summary={}, rrule={}): {}", e.id, e.uid,
                    shown(e.summary), shown(e.rrule), computed.error());
      rows.push_back(single_row(e));
    } else {
      logging::warn(kTarget, "이벤트 인스턴스 확장 실패 (id={}, uid={}, summary={}, rrule={}): {}", e.id, e.uid,
                    shown(e.summary), shown(e.rrule), computed.error());
      if (!first_error) first_error = computed.error();
      continue;
    }
    std::sort(rows.begin(), rows.end());
    std::sort(stored.begin(), stored.end());
    if (rows == stored) continue;
    batch_rows += rows.size();
    batch.push_back({e.id, e.updated_at, std::move(rows)});
    if (batch.size() >= kExpansionBatchEvents || batch_rows >= kExpansionBatchRows) {
      auto failed = co_await write_pending_batch(pool, batch, background);
      if (failed && !first_error) first_error = std::move(failed);
      batch_rows = 0;
    }
  }
  auto failed = co_await write_pending_batch(pool, batch, background);
  if (failed && !first_error) first_error = std::move(failed);
  if (first_error) co_return std::unexpected(*first_error);
  co_return total;
}

}  // namespace brimlet::calendar::recurrence
