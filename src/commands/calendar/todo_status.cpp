#include "account/sync_profile.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/todos.h"
#include "commands/calendar/gmail_todo_writes.h"
#include "commands/calendar/todo_commands.h"
#include "commands/calendar/todo_completion.h"
#include "commands/calendar/todo_push.h"
#include "commands/calendar/todo_recurrence.h"
#include "commands/calendar/todo_rewrite.h"
#include "commands/calendar/todo_rows.h"
#include "commands/calendar/write_guards.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kTodoStatusLog = "brimlet_desktop_lib::commands::calendar::update_todo_status";
namespace sstorage = brimlet::calendar::storage;

asio::awaitable<Checked<void>> update_todo_status_gmail(db::pool::PoolHandle pool, OptTodoApp app,
                                                        std::string todo_id, bool completed) {
  auto stored = co_await load_stored_todo(pool, todo_id);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  if (!*stored) co_return std::unexpected(todo_not_found(todo_id));
  const StoredTodo& row = **stored;
  auto writable = co_await ensure_gmail_todo_writable(pool, row.calendar_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  logging::debug(kTodoStatusLog, "[IPC update_todo_status/gmail] todo_id={} completed={}", todo_id, completed);
  const std::string requested = completed ? "completed" : "needs-action";
  auto completion = normalize_todo_completion(requested, std::nullopt, requested, row.completed);
  sstorage::TodoValues values;
  values.calendar_id = row.calendar_id;
  values.account_id = row.account_id;
  values.uid = row.uid;
  values.url = row.url;
  values.summary = row.summary;
  values.description = row.description;
  values.due = row.due;
  values.status = completion.status;
  values.completed = completion.completed;
  values.dirty = true;
  auto saved = co_await sstorage::save_todo(pool, std::move(values));
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  emit_todo_changed(app, row.account_id);
  spawn_gmail_tasks_push(pool, app, row.account_id);
  co_return Checked<void>{};
}

// The status change written in place; pushed as one PUT when the todo has a server copy.
asio::awaitable<Checked<void>> update_todo_status_plain(db::pool::PoolHandle pool, OptTodoApp app,
                                                        std::string todo_id, bool completed,
                                                        std::optional<caldav::push_queue::PushTicket> ticket,
                                                        caldav::client::IpcPutPre put_pre) {
  const std::string now = sstorage::now_text();
  const std::string status = completed ? "completed" : "needs-action";
  std::optional<std::string> completed_at;
  if (completed) completed_at = now;
  auto stored = co_await load_stored_todo(pool, todo_id);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  if (!*stored) co_return std::unexpected(todo_not_found(todo_id));
  const StoredTodo& row = **stored;

  caldav::ical::TodoFields fields = stored_todo_fields(row);
  fields.status = completed ? "COMPLETED" : "NEEDS-ACTION";
  fields.completed_at = completed_at;
  auto write = [&](db::Connection& conn, const std::string& ical) {
    return db::execute(conn,
                       "UPDATE todos SET status = ?, completed = ?, ical_data = ?, etag = NULL, "
                       "last_known_etag = COALESCE(etag, last_known_etag), push_status = NULL, dirty = 1, "
                       "updated_at = ? WHERE id = ?",
                       status, completed_at, ical, now, todo_id);
  };
  TodoRewrite rewrite{"update_todo_status", kTodoStatusLog, std::move(ticket), std::move(put_pre), now};
  auto done = co_await save_and_push_todo(pool, std::move(app), row, std::move(fields), write, std::move(rewrite));
  co_return done;
}

}  // namespace

asio::awaitable<Checked<void>> update_todo_status(db::pool::PoolHandle pool, OptTodoApp app, std::string todo_id,
                                                  bool completed) {
  auto guarded = co_await ensure_todo_folder_not_read_only(pool, todo_id, "update_todo_status");
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  auto ticket = co_await reserve_todo_push(pool, todo_id);
  auto put_pre = co_await sstorage::todo_put_precondition(pool, todo_id);
  logging::debug(kTodoStatusLog, "[IPC update_todo_status] todo_id={} completed={}", todo_id, completed);
  auto owner = co_await todo_account_id(pool, todo_id);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (*owner) {
    const bool gmail = co_await account::manager::is_gmail_account(pool, **owner);
    if (gmail) {
      auto done = co_await update_todo_status_gmail(pool, std::move(app), std::move(todo_id), completed);
      co_return done;
    }
  }
  if (completed) {
    auto stored = co_await load_stored_todo(pool, todo_id);
    if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
    if (*stored && (*stored)->rrule && !(*stored)->rrule->empty()) {
      auto next = build_next_recurring_todo_update(recurring_input_of(**stored));
      if (next) {
        auto done = co_await complete_recurring_todo(pool, std::move(app), std::move(**stored), std::move(*next),
                                                     std::move(ticket), std::move(put_pre));
        co_return done;
      }
    }
  }
  auto done = co_await update_todo_status_plain(pool, std::move(app), std::move(todo_id), completed, std::move(ticket),
                                                std::move(put_pre));
  co_return done;
}

}  // namespace brimlet::commands::calendar
