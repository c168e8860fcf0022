#pragma once
// The alert ledger: one row per alarm that has fired, for an event occurrence (calendar_alerts) or a todo
// (todo_alerts). A row keeps an alarm from firing twice and keeps a snooze across restarts; no row is written
// ahead of an alarm. Every statement runs on its own and commits by itself.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/sqlite.h"

namespace brimlet::calendar::storage {

// Microseconds: fine enough for every stored text, wide enough for years 1 to 9999.
using AlertInstant = std::chrono::sys_time<std::chrono::microseconds>;

enum class AlertState { fired, dismissed, snoozed };
std::optional<AlertState> alert_state_from_str(std::string_view text);
std::string_view alert_state_text(AlertState state);

// RFC 3339 in UTC with "+00:00"; a fraction only when not zero, in 3 or 6 digits, whichever is exact.
std::string alert_utc_text(AlertInstant instant);

struct PersistedAlert {
  std::string event_uid, instance_begin, event_id, account_id;
  std::optional<std::string> title, location;
  AlertInstant alarm_time{};
  std::optional<AlertInstant> snooze_until;
  std::optional<AlertInstant> begin_time;
  bool all_day = false;
  AlertState state = AlertState::fired;
};

struct PersistedTodoAlert {
  std::string todo_uid, todo_id, account_id;
  std::optional<std::string> title;
  AlertInstant alarm_time{};
  std::optional<AlertInstant> snooze_until;
  std::optional<AlertInstant> due_time;
  AlertState state = AlertState::fired;
};

// From a row selecting the record's columns by name; none for a row whose state or alarm time cannot be read.
std::optional<PersistedAlert> persisted_alert_from_row(const db::Statement& row);
std::optional<PersistedTodoAlert> persisted_todo_alert_from_row(const db::Statement& row);

inline constexpr std::size_t kEventAlertKeyCap = 300;
inline constexpr std::size_t kTodoAlertKeyCap = 400;

// (account_id, event_uid, instance_begin)
using EventAlertKey = std::tuple<std::string, std::string, std::string>;
// (account_id, todo_uid)
using TodoAlertKey = std::pair<std::string, std::string>;

// (account_id, event_uid, alarm_time as UTC text): an alarm at an instant of its own, whichever occurrence rang it
using EventInstantKey = std::tuple<std::string, std::string, std::string>;

// The snoozed rows, the rows of the keys and those of the instant keys; the whole table past the cap (both kinds of
// key counted together).
std::expected<std::vector<PersistedAlert>, db::DbError> list_relevant_alerts(
    db::Connection& conn, const std::vector<EventAlertKey>& keys,
    const std::vector<EventInstantKey>& instant_keys = {});
std::expected<std::vector<PersistedTodoAlert>, db::DbError> list_relevant_todo_alerts(
    db::Connection& conn, const std::vector<TodoAlertKey>& keys);

struct FiredEventAlert {
  std::string account_id, event_id, event_uid, instance_begin;
  std::string alarm_time;  // UTC text
  std::int64_t minutes = 0;
  std::string fired_at;    // UTC text, also created_at of a new row
  std::optional<std::string> title, location;
  std::string begin_time;  // UTC text
  bool all_day = false;
};

struct FiredTodoAlert {
  std::string account_id, todo_id, todo_uid;
  std::string alarm_time;
  std::string fired_at;
  std::optional<std::string> title;
  std::optional<std::string> due_time;
};

// Writes the fired row: a new row, or an existing snoozed one turned back to fired (a row whose state is not
// one of the three counts as not fired). True when a row was written; false when the key's row is fired or
// dismissed already, which leaves it untouched.
db::DbResult<bool> upsert_fired_alert(db::Connection& conn, const FiredEventAlert& alert);
db::DbResult<bool> upsert_fired_todo_alert(db::Connection& conn, const FiredTodoAlert& alert);

// Deletes fired and dismissed rows last fired before the cutoff text; the number deleted.
db::DbResult<std::int64_t> purge_calendar_alerts(db::Connection& conn, const std::string& cutoff_text);
db::DbResult<std::int64_t> purge_todo_alerts(db::Connection& conn, const std::string& cutoff_text);

}  // namespace brimlet::calendar::storage
