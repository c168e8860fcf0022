#include "calendar/storage/alerts.h"

#include <fmt/format.h>

#include <unordered_map>

#include "calendar/storage/mappers.h"

namespace brimlet::calendar::storage {
namespace {

// These names have to match the ones persisted_alert_from_row asks for: a column left out here is
// no error there but reads as absent, and without state or alarm_time the mapper turns down every
// row.
constexpr const char* kEventAlertColumns =
    "event_uid, instance_begin, alarm_time, state, snooze_until, event_id, account_id, title, location, begin_time, "
    "all_day";
constexpr const char* kTodoAlertColumns =
    "todo_uid, alarm_time, state, snooze_until, todo_id, account_id, title, due_time";

// Column name to index, for readers that take their columns by name.
class AlertRowColumns {
 public:
  // Holds the statement by reference, so it must not outlive it, and its values are those of the
  // row last stepped to.
  explicit AlertRowColumns(const db::Statement& row) : row_(row) {
    for (int i = 0; i < row.column_count(); ++i) index_[row.column_name(i)] = i;
  }
  std::optional<std::string> text(const char* name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return row_.column_optional_text(it->second);
  }
  std::int64_t integer(const char* name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return 0;
    return row_.column_optional_int(it->second).value_or(0);
  }
  // None covers three cases alike: a column not selected, NULL, and text parse_utc_ts cannot read.
  // The cast drops whatever is finer than a microsecond.
  std::optional<AlertInstant> instant(const char* name) const {
    auto value = text(name);
    if (!value) return std::nullopt;
    auto parsed = parse_utc_ts(*value);
    if (!parsed) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::microseconds>(*parsed);
  }

 private:
  const db::Statement& row_;
  std::unordered_map<std::string, int> index_;
};

// Binds the texts in order from index 1, so `bound` must hold one value for each placeholder in
// `sql`. A row for which `map` gives none is skipped, while a failed step gives up the whole read,
// rows already gathered included.
template <typename Record, typename Mapper>
std::expected<std::vector<Record>, db::DbError> read_alert_rows(db::Connection& conn, const std::string& sql,
                                                                const std::vector<std::string>& bound, Mapper map) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int index = 1;
  for (const auto& value : bound) stmt->bind(index++, value);
  std::vector<Record> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (auto record = map(*stmt)) out.push_back(std::move(*record));
  }
  return out;
}

// A count of 3 and the group "(?,?)" give "(?,?),(?,?),(?,?)". A count of 0 gives empty text,
// which cannot follow VALUES, so the callers test for an empty list first.
std::string joined_groups(std::size_t count, std::string_view group) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += group;
  }
  return out;
}

}  // namespace

std::optional<AlertState> alert_state_from_str(std::string_view text) {
  if (text == "fired") return AlertState::fired;
  if (text == "dismissed") return AlertState::dismissed;
  if (text == "snoozed") return AlertState::snoozed;
  return std::nullopt;
}

std::string_view alert_state_text(AlertState state) {
  switch (state) {
    case AlertState::fired: return "fired";
    case AlertState::dismissed: return "dismissed";
    case AlertState::snoozed: break;
  }
  return "snoozed";
}

std::string alert_utc_text(AlertInstant instant) {
  // Floor, not truncation, keeps the remainder between 0 and 999999 before 1970 too: a quarter
  // second before the epoch becomes second -1 with 750000 microseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const auto micros = (instant - seconds).count();
  std::string fraction;
  if (micros != 0) {
    // 250000 microseconds are written as ".250", 5000 as ".005" and 250001 as ".250001".
    if (micros % 1'000 == 0) {
      fraction = fmt::format(".{:03}", micros / 1'000);
    } else {
      fraction = fmt::format(".{:06}", micros);
    }
  }
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction);
}

std::optional<PersistedAlert> persisted_alert_from_row(const db::Statement& row) {
  AlertRowColumns columns(row);
  auto state_text = columns.text("state");
  auto state = state_text ? alert_state_from_str(*state_text) : std::nullopt;
  auto alarm = columns.instant("alarm_time");
  // Only these two fields can cost the row its place in the result; the others fall back to empty
  // text, none or false.
  if (!state || !alarm) return std::nullopt;
  PersistedAlert alert;
  alert.event_uid = columns.text("event_uid").value_or("");
  alert.instance_begin = columns.text("instance_begin").value_or("");
  alert.event_id = columns.text("event_id").value_or("");
  alert.account_id = columns.text("account_id").value_or("");
  alert.title = columns.text("title");
  alert.location = columns.text("location");
  alert.alarm_time = *alarm;
  alert.snooze_until = columns.instant("snooze_until");
  alert.begin_time = columns.instant("begin_time");
  alert.all_day = columns.integer("all_day") != 0;
  alert.state = *state;
  return alert;
}

std::optional<PersistedTodoAlert> persisted_todo_alert_from_row(const db::Statement& row) {
  AlertRowColumns columns(row);
  auto state_text = columns.text("state");
  auto state = state_text ? alert_state_from_str(*state_text) : std::nullopt;
  auto alarm = columns.instant("alarm_time");
  if (!state || !alarm) return std::nullopt;
  PersistedTodoAlert alert;
  alert.todo_uid = columns.text("todo_uid").value_or("");
  alert.todo_id = columns.text("todo_id").value_or("");
  alert.account_id = columns.text("account_id").value_or("");
  alert.title = columns.text("title");
  alert.alarm_time = *alarm;
  alert.snooze_until = columns.instant("snooze_until");
  alert.due_time = columns.instant("due_time");
  alert.state = *state;
  return alert;
}

std::expected<std::vector<PersistedAlert>, db::DbError> list_relevant_alerts(
    db::Connection& conn, const std::vector<EventAlertKey>& keys, const std::vector<EventInstantKey>& instant_keys) {
  std::string sql = fmt::format("SELECT {} FROM calendar_alerts", kEventAlertColumns);
  std::vector<std::string> bound;
  // Each key binds three texts, so at the cap of 300 keys the statement carries 900 values. With
  // one key more no WHERE is added at all: the caller then gets rows it did not ask for and has to
  // pick its own.
  if (keys.size() + instant_keys.size() <= kEventAlertKeyCap) {
    sql += " WHERE state = 'snoozed'";
    // Each list is joined to the table through the key's index: a list beside the snoozed rows' test as
    // `(...) IN (VALUES ...)` had the whole ledger scanned at every pass.
    const auto add = [&](const char* third_column, const auto& of_kind) {
      if (of_kind.empty()) return;
      // SQLite names the columns of a VALUES list column1, column2 and column3. The name of the
      // third table column is spliced into the text, so it must come from code; the key texts are
      // bound.
      sql += fmt::format(" OR id IN (SELECT a.id FROM (VALUES {}) k JOIN calendar_alerts a ON a.account_id = k.column1 "
                         "AND a.event_uid = k.column2 AND a.{} = k.column3)",
                         joined_groups(of_kind.size(), "(?,?,?)"), third_column);
      for (const auto& [account, uid, third] : of_kind) {
        bound.push_back(account);
        bound.push_back(uid);
        bound.push_back(third);
      }
    };
    add("instance_begin", keys);
    add("alarm_time", instant_keys);
  }
  return read_alert_rows<PersistedAlert>(conn, sql, bound, persisted_alert_from_row);
}

std::expected<std::vector<PersistedTodoAlert>, db::DbError> list_relevant_todo_alerts(
    db::Connection& conn, const std::vector<TodoAlertKey>& keys) {
  std::string sql = fmt::format("SELECT {} FROM todo_alerts", kTodoAlertColumns);
  std::vector<std::string> bound;
  if (keys.empty()) {
    sql += " WHERE state = 'snoozed'";
  } else if (keys.size() <= kTodoAlertKeyCap) {
    sql += " WHERE state = 'snoozed' OR (account_id, todo_uid) IN (VALUES " + joined_groups(keys.size(), "(?,?)") + ")";
    for (const auto& [account, uid] : keys) {
      bound.push_back(account);
      bound.push_back(uid);
    }
  }
  return read_alert_rows<PersistedTodoAlert>(conn, sql, bound, persisted_todo_alert_from_row);
}

// The conflict clause needs a unique index over the same four columns. Its WHERE makes the update
// a no-op for a fired or dismissed row, so the changed count is 0 and the result false. Turning a
// snoozed row back sets state, snooze_until and fired_at alone; title, location, begin time and
// minutes stay as first inserted.
db::DbResult<bool> upsert_fired_alert(db::Connection& conn, const FiredEventAlert& a) {
  auto stmt = conn.prepare(db::Cached{
      "INSERT INTO calendar_alerts (account_id, event_id, event_uid, instance_begin, alarm_time, minutes, state, "
      "snooze_until, fired_at, created_at, title, location, begin_time, all_day) "
      "VALUES (?, ?, ?, ?, ?, ?, 'fired', NULL, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, event_uid, instance_begin, alarm_time) DO UPDATE SET state = 'fired', "
      "snooze_until = NULL, fired_at = excluded.fired_at "
      "WHERE calendar_alerts.state NOT IN ('fired', 'dismissed')"});
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(a.account_id, a.event_id, a.event_uid, a.instance_begin, a.alarm_time, a.minutes, a.fired_at,
                 a.fired_at, a.title, a.location, a.begin_time, a.all_day);
  auto changed = stmt->run();
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

db::DbResult<bool> upsert_fired_todo_alert(db::Connection& conn, const FiredTodoAlert& a) {
  auto stmt = conn.prepare(db::Cached{
      "INSERT INTO todo_alerts (account_id, todo_id, todo_uid, alarm_time, state, snooze_until, fired_at, "
      "created_at, title, due_time) VALUES (?, ?, ?, ?, 'fired', NULL, ?, ?, ?, ?) "
      "ON CONFLICT (account_id, todo_uid, alarm_time) DO UPDATE SET state = 'fired', snooze_until = NULL, "
      "fired_at = excluded.fired_at WHERE todo_alerts.state NOT IN ('fired', 'dismissed')"});
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(a.account_id, a.todo_id, a.todo_uid, a.alarm_time, a.fired_at, a.fired_at, a.title, a.due_time);
  auto changed = stmt->run();
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// Snoozed rows stay however old they are. The comparison is between texts, so the cutoff must have
// the form of the stored times. In the form alert_utc_text writes, text order is time order: "+"
// sorts before ".", which puts 10:00:05+00:00 ahead of 10:00:05.500+00:00.
db::DbResult<std::int64_t> purge_calendar_alerts(db::Connection& conn, const std::string& cutoff_text) {
  return db::execute(conn,
                     "DELETE FROM calendar_alerts WHERE state IN ('fired', 'dismissed') AND "
                     "COALESCE(fired_at, created_at) < ?",
                     cutoff_text);
}

db::DbResult<std::int64_t> purge_todo_alerts(db::Connection& conn, const std::string& cutoff_text) {
  return db::execute(conn,
                     "DELETE FROM todo_alerts WHERE state IN ('fired', 'dismissed') AND "
                     "COALESCE(fired_at, created_at) < ?",
                     cutoff_text);
}

}  // namespace brimlet::calendar::storage
