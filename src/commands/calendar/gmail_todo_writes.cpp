/*
 * Guards local writes to a Google task list, logs request fields that will not be stored, and
 * starts the background run that carries the changes to Google. A write command is expected to
 * pass the guard before it changes a row, and to start the run afterwards so that the run finds
 * the change.
 */
#include "commands/calendar/gmail_todo_writes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "calendar/exceptions.h"
#include "calendar/google_tasks_sync/pass.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/locks.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kGmailTodoLog = "brimlet_desktop_lib::commands::calendar::gmail_todo";

// The debug format adds quotes and escapes, so an empty string shows as "" in the log and stays
// distinct from None.
std::string quoted_or_none(const std::optional<std::string>& value) {
  return value ? fmt::format("{:?}", *value) : std::string("None");
}

// Waits for the account's whole Google Tasks pass under its cancel token. A failure is only
// logged, as no caller is left to receive it.
asio::awaitable<void> gmail_tasks_push_run(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                           std::string account_id) {
  auto token = sync::locks::account_cancel_token(account_id);
  auto ran = co_await brimlet::calendar::google_tasks_sync::sync_all(account_id, app, pool, token);
  if (!ran) {
    logging::warn(kGmailTodoLog, "[gmail_tasks_push] sync 실패 (dirty 유지, 다음 tick 재시도): account={} {}",
                  account_id, ran.error());
    co_return;
  }
  logging::info(kGmailTodoLog, "[gmail_tasks_push] push+pull 완료: account={} 목록 {} 할일 {}", account_id,
                ran->lists, ran->todos);
  if (app) {
    platform::emit_scoped_on_handle_with(*app, "todo", account_id, nlohmann::ordered_json::object());
    platform::emit_scoped_on_handle_with(*app, "calendar", account_id, nlohmann::ordered_json::object());
  }
}

}  // namespace

asio::awaitable<Checked<void>> ensure_gmail_todo_writable(db::pool::PoolHandle pool, std::string calendar_id) {
  auto calendar = co_await brimlet::calendar::storage::get_calendar(pool, calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  if (brimlet::calendar::models::is_read_only_access_level(calendar->access_level)) {
    logging::warn(kGmailTodoLog, "[IPC gmail todo] read-only 폴더 쓰기 차단: calendar_id={}", calendar_id);
    co_return std::unexpected(IpcError::validation("error.calendar.gmail_write_unsupported"));
  }
  co_return ensure_calendar_accepts_component(*calendar, brimlet::calendar::models::ComponentKind::todo);
}

void warn_dropped_gmail_todo_fields(std::string_view label, std::int64_t priority,
                                    const std::optional<std::string>& start_date,
                                    const std::optional<std::string>& location, const std::optional<std::string>& rrule,
                                    const std::optional<std::vector<std::string>>& alarms) {
  // Priority 0 and an empty alarm list count as nothing sent. An optional text counts as soon as
  // it is present: a location of "" triggers the warning, an alarm list of [] does not.
  const bool dropped = priority != 0 || start_date || location || rrule || (alarms && !alarms->empty());
  if (!dropped) return;
  const std::string alarm_text = alarms ? fmt::format("{}", *alarms) : std::string("None");
  logging::warn(kGmailTodoLog,
                "[IPC {}/gmail] Google Tasks 미지원 필드가 요청에 실려 왔다 — 저장하지 않는다 (priority={} "
                "start_date={} location={} rrule={} alarms={})",
                label, priority, quoted_or_none(start_date), quoted_or_none(location), quoted_or_none(rrule),
                alarm_text);
}

// Returns immediately; the run owns its moved arguments and goes on after the command has
// answered.
void spawn_gmail_tasks_push(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id) {
  rt::spawn_detached(gmail_tasks_push_run(std::move(pool), std::move(app), std::move(account_id)),
                     "spawn gmail_tasks_push");
}

}  // namespace brimlet::commands::calendar
