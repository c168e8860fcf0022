#include "commands/calendar/alert_commands.h"

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "calendar/storage/alerts.h"
#include "calendar/storage/mappers.h"
#include "commands/instant_arg.h"
#include "db/sqlite.h"
#include "error/ipc_error.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands::calendar_alerts {
namespace {

constexpr std::string_view kAlertCommandsTarget = "brimlet_desktop_lib::commands::calendar";
// One text covers both a missing row and one already dismissed, because a changed-row count of
// zero cannot tell them apart.
constexpr std::string_view kEventAlertGone = "calendar alert not found or no longer actionable";
constexpr std::string_view kTodoAlertGone = "todo alert not found or no longer actionable";
// Beyond ten years a snooze is no snooze; it also keeps the instant inside what the ledger can write.
constexpr std::int64_t kSnoozeMinutesLimit = 10LL * 366 * 24 * 60;

using error::IpcError;
namespace store = brimlet::calendar::storage;

// Turns a database text into an internal error. The split decides the constructor, so a text
// without a detail does not end up carrying an empty one.
std::unexpected<CommandError> plain_text_fail(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return fail(keyed.detail ? IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail))
                           : IpcError::internal(std::move(keyed.key)));
}

// Keeps a NULL column apart from an empty text: NULL becomes JSON null, an empty title stays an
// empty string.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// One UPDATE by key: the changed-row count, or the database's text.
template <typename... Args>
asio::awaitable<std::expected<std::int64_t, std::string>> run_alert_update(const db::pool::PoolHandle& pool,
                                                                           std::string_view sql, Args... args) {
  // The values to bind are copied into this coroutine's frame, but pool and sql only refer to the
  // caller's data and must outlast the await. That holds because the callers await at once and
  // pass string literals. The values have to come in the order of the question marks in the
  // statement.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto changed = db::execute(conn->get(), sql, args...);
  if (!changed) co_return std::unexpected(changed.error().text());
  co_return *changed;
}

// After a change: the scheduler first (a new snooze time counts at once), then every window reloads.
void after_alert_change(const CallContext& call, std::string_view scope, const std::optional<std::string>& account) {
  // Both calls belong after the UPDATE has succeeded; told sooner, a reader could still find the
  // old state.
  call.state->reminder_wake->notify_one();
  platform::emit_scoped_on_handle_with(call.app, scope, account, nlohmann::ordered_json(nullptr));
}

asio::awaitable<Outcome> list_calendar_alerts_body(CallContext call, Args) {
  auto conn = co_await call.state->pool->acquire();
  if (!conn) co_return plain_text_fail(conn.error().text());
  // Only fired rows are listed, so a snoozed alert drops out of the list once its UPDATE is
  // through. The column numbers below follow the order of this SELECT, and a column added in the
  // middle shifts them.
  auto stmt = conn->get().prepare(
      "SELECT account_id, event_id, event_uid, instance_begin, alarm_time, title, location, begin_time, all_day, "
      "fired_at FROM calendar_alerts WHERE state = 'fired' ORDER BY begin_time DESC, alarm_time DESC");
  if (!stmt) co_return plain_text_fail(stmt.error().text());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (;;) {
    // A step has three results: an error, which drops the rows read so far and fails the whole
    // command, false after the last row, or true with a row to read.
    auto row = stmt->step();
    if (!row) co_return plain_text_fail(row.error().text());
    if (!*row) break;
    nlohmann::ordered_json alert;
    alert["accountId"] = stmt->column_text(0);
    alert["eventId"] = stmt->column_text(1);
    alert["eventUid"] = stmt->column_text(2);
    alert["instanceBegin"] = stmt->column_text(3);
    alert["alarmTime"] = stmt->column_text(4);
    alert["title"] = text_or_null(stmt->column_optional_text(5));
    alert["location"] = text_or_null(stmt->column_optional_text(6));
    // A NULL begin time is sent as an empty string and a NULL all_day as false, so these two are
    // never null in the answer, unlike title, location and firedAt.
    alert["beginTime"] = stmt->column_optional_text(7).value_or("");
    alert["allDay"] = stmt->column_optional_int(8).value_or(0) != 0;
    alert["firedAt"] = text_or_null(stmt->column_optional_text(9));
    out.push_back(std::move(alert));
  }
  co_return out;
}

asio::awaitable<Outcome> list_todo_alerts_body(CallContext call, Args) {
  auto conn = co_await call.state->pool->acquire();
  if (!conn) co_return plain_text_fail(conn.error().text());
  // The latest firing comes first here, whereas the calendar list sorts by the event's begin.
  auto stmt = conn->get().prepare(
      "SELECT account_id, todo_id, todo_uid, alarm_time, title, due_time, fired_at FROM todo_alerts "
      "WHERE state = 'fired' ORDER BY fired_at DESC, alarm_time DESC");
  if (!stmt) co_return plain_text_fail(stmt.error().text());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return plain_text_fail(row.error().text());
    if (!*row) break;
    nlohmann::ordered_json alert;
    alert["accountId"] = stmt->column_text(0);
    alert["todoId"] = stmt->column_text(1);
    alert["todoUid"] = stmt->column_text(2);
    alert["alarmTime"] = stmt->column_text(3);
    alert["title"] = text_or_null(stmt->column_optional_text(4));
    alert["dueTime"] = text_or_null(stmt->column_optional_text(5));
    alert["firedAt"] = text_or_null(stmt->column_optional_text(6));
    out.push_back(std::move(alert));
  }
  co_return out;
}

asio::awaitable<Outcome> dismiss_calendar_alert_body(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto uid = args.string("eventUid");
  const auto begin = args.string("instanceBegin");
  const auto alarm = args.string("alarmTime");
  logging::debug(kAlertCommandsTarget,
                 "[IPC dismiss_calendar_alert] account_id={} event_uid={} instance_begin={} alarm_time={}", account,
                 uid, begin, alarm);
  // The key is account, event UID, occurrence begin and alarm time, without the event id that a
  // snooze also asks for. Clearing snooze_until leaves no wake time on a dismissed row. A snoozed
  // row may be dismissed too, but a second dismissal changes nothing and is answered with not
  // found.
  auto changed = co_await run_alert_update(
      call.state->pool,
      "UPDATE calendar_alerts SET state = 'dismissed', snooze_until = NULL WHERE account_id = ? AND event_uid = ? "
      "AND instance_begin = ? AND alarm_time = ? AND state IN ('fired', 'snoozed')",
      account, uid, begin, alarm);
  if (!changed) co_return plain_text_fail(changed.error());
  if (*changed == 0) co_return fail(IpcError::not_found_with_detail("error.calendar.alert_not_found", std::string(kEventAlertGone)));
  after_alert_change(call, "calendar", account);
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> snooze_calendar_alert_body(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto uid = args.string("eventUid");
  const auto event_id = args.string("eventId");
  const auto begin = args.string("instanceBegin");
  const auto alarm = args.string("alarmTime");
  const auto minutes = args.integer("snoozeMinutes");
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // The time is worked out before the database is touched, so a refused count leaves the row as it
  // was. It counts from now, not from the alarm or the event's begin: 10 minutes asked for at
  // 09:02 end at 09:12.
  auto until = snooze_time(now, minutes);
  if (!until)
    co_return fail(IpcError::validation_with_detail("error.calendar.invalid_snooze",
                                                    "snoozeMinutes=" + std::to_string(minutes)));
  const std::string until_text = store::alert_utc_text(*until);
  logging::debug(kAlertCommandsTarget,
                 "[IPC snooze_calendar_alert] account_id={} event_uid={} instance_begin={} alarm_time={} "
                 "snooze_minutes={} snooze_until={}",
                 account, uid, begin, alarm, minutes, until_text);
  // A row that is already snoozed matches as well, so a second snooze replaces the first time; a
  // dismissed one does not match and stays dismissed.
  auto changed = co_await run_alert_update(
      call.state->pool,
      "UPDATE calendar_alerts SET state = 'snoozed', snooze_until = ? WHERE account_id = ? AND event_id = ? AND "
      "event_uid = ? AND instance_begin = ? AND alarm_time = ? AND state IN ('fired', 'snoozed')",
      until_text, account, event_id, uid, begin, alarm);
  if (!changed) co_return plain_text_fail(changed.error());
  if (*changed == 0) co_return fail(IpcError::not_found_with_detail("error.calendar.alert_not_found", std::string(kEventAlertGone)));
  after_alert_change(call, "calendar", account);
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> dismiss_all_calendar_alerts_body(CallContext call, Args) {
  logging::debug(kAlertCommandsTarget, "[IPC dismiss_all_calendar_alerts]");
  // Only fired rows are dismissed, the same ones the list shows; snoozed rows keep their state and
  // time.
  auto changed =
      co_await run_alert_update(call.state->pool, "UPDATE calendar_alerts SET state='dismissed' WHERE state='fired'");
  if (!changed) co_return plain_text_fail(changed.error());
  // There is no check of the count: with nothing to dismiss the command still succeeds and
  // notifies. No account is named, since the rows may belong to several.
  after_alert_change(call, "calendar", std::nullopt);
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> dismiss_todo_alert_body(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto uid = args.string("todoUid");
  const auto alarm = args.string("alarmTime");
  logging::debug(kAlertCommandsTarget, "[IPC dismiss_todo_alert] account_id={} todo_uid={} alarm_time={}", account,
                 uid, alarm);
  auto changed = co_await run_alert_update(
      call.state->pool,
      "UPDATE todo_alerts SET state = 'dismissed', snooze_until = NULL WHERE account_id = ? AND todo_uid = ? AND "
      "alarm_time = ? AND state IN ('fired', 'snoozed')",
      account, uid, alarm);
  if (!changed) co_return plain_text_fail(changed.error());
  if (*changed == 0) co_return fail(IpcError::not_found_with_detail("error.calendar.todo_alert_not_found", std::string(kTodoAlertGone)));
  after_alert_change(call, "todo", account);
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> snooze_todo_alert_body(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto uid = args.string("todoUid");
  const auto todo_id = args.string("todoId");
  const auto alarm = args.string("alarmTime");
  const auto until = args.string("snoozeUntil");
  // A text the scheduler cannot read would leave a snoozed row that never fires, is never listed nor purged.
  auto parsed = read_instant("snoozeUntil", until);
  if (!parsed) co_return fail(std::move(parsed.error()));
  // Fractions of a second are cut off, not rounded: 09:10:00.900 becomes 09:10:00. The stored text
  // is written anew from the parsed instant, through the same function as in the calendar snooze,
  // and not copied from the caller.
  const std::string until_text = store::alert_utc_text(std::chrono::floor<std::chrono::seconds>(*parsed));
  logging::debug(kAlertCommandsTarget, "[IPC snooze_todo_alert] account_id={} todo_uid={} alarm_time={} snooze_until={}",
                 account, uid, alarm, until_text);
  auto changed = co_await run_alert_update(
      call.state->pool,
      "UPDATE todo_alerts SET state = 'snoozed', snooze_until = ? WHERE account_id = ? AND todo_id = ? AND "
      "todo_uid = ? AND alarm_time = ? AND state IN ('fired', 'snoozed')",
      until_text, account, todo_id, uid, alarm);
  if (!changed) co_return plain_text_fail(changed.error());
  if (*changed == 0) co_return fail(IpcError::not_found_with_detail("error.calendar.todo_alert_not_found", std::string(kTodoAlertGone)));
  after_alert_change(call, "todo", account);
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<std::chrono::sys_time<std::chrono::microseconds>> snooze_time(
    std::chrono::sys_time<std::chrono::microseconds> now, std::int64_t snooze_minutes) {
  // Each sign has its own comparison, because taking the absolute value would overflow for the
  // smallest int64. The limit is 10 * 366 * 24 * 60 = 5270400 minutes: that count passes, 5270401
  // gives nullopt. Negative counts are accepted down to the same limit and give a time in the
  // past. The check comes before the sum, which it keeps well inside 64 bits of microseconds.
  if (snooze_minutes > kSnoozeMinutesLimit || snooze_minutes < -kSnoozeMinutesLimit) return std::nullopt;
  return now + std::chrono::minutes(snooze_minutes);
}

// The argument names given here must equal those the handlers ask for, as nothing but the text
// links them.
void register_alert_commands(Registry& registry) {
  using T = ArgType;
  registry.add_async("list_calendar_alerts", {}, list_calendar_alerts_body, Needs::state);
  registry.add_async("dismiss_calendar_alert",
                     {required("accountId", T::string), required("eventUid", T::string),
                      required("instanceBegin", T::string), required("alarmTime", T::string)},
                     dismiss_calendar_alert_body, Needs::state);
  // beginTime, allDay, title and location are taken and not used: the row keeps what was written when it fired.
  registry.add_async("snooze_calendar_alert",
                     {required("accountId", T::string), required("eventUid", T::string), required("eventId", T::string),
                      required("instanceBegin", T::string), required("alarmTime", T::string),
                      required("snoozeMinutes", T::integer), optional("title", T::string),
                      optional("location", T::string), required("beginTime", T::string), required("allDay", T::boolean)},
                     snooze_calendar_alert_body, Needs::state);
  registry.add_async("dismiss_all_calendar_alerts", {}, dismiss_all_calendar_alerts_body, Needs::state);
  registry.add_async("list_todo_alerts", {}, list_todo_alerts_body, Needs::state);
  registry.add_async("dismiss_todo_alert",
                     {required("accountId", T::string), required("todoUid", T::string), required("alarmTime", T::string)},
                     dismiss_todo_alert_body, Needs::state);
  // The caller sends the end of the snooze as an instant, not as a number of minutes. The handler
  // does not read title and dueTime.
  registry.add_async("snooze_todo_alert",
                     {required("accountId", T::string), required("todoUid", T::string), required("todoId", T::string),
                      required("alarmTime", T::string).with_example(R"("2030-03-01T09:00:00Z")"),
                      required("snoozeUntil", T::string).with_note("an RFC 3339 instant").with_example(R"("2030-03-01T09:10:00Z")"),
                      optional("title", T::string), optional("dueTime", T::string)},
                     snooze_todo_alert_body, Needs::state);
}

}  // namespace brimlet::commands::calendar_alerts
