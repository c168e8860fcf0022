/*
 * Deletes a to-do, or with scope "this" moves a recurring one on to its next occurrence. Local
 * state changes first and the command answers without waiting for the server, which is brought up
 * to date by a spawned push or delete. The occurrence path and the whole delete share one queue
 * ticket: whichever of them spawns a job takes it. Gmail accounts leave early with a tombstone and
 * an account-wide push.
 */
#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/todos.h"
#include "commands/calendar/gmail_todo_writes.h"
#include "commands/calendar/todo_commands.h"
#include "commands/calendar/todo_delete_task.h"
#include "commands/calendar/todo_push.h"
#include "commands/calendar/todo_recurrence.h"
#include "commands/calendar/todo_rows.h"
#include "commands/calendar/write_guards.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kDeleteTodoLog = "brimlet_desktop_lib::commands::calendar::delete_todo";
namespace dstore = brimlet::calendar::storage;

// Returns the very timestamp it wrote, so the caller can hand the server delete the stamp of this
// tombstone without reading the row again. One statement sets both flags, so the row can't be seen
// as deleted but not yet dirty.
asio::awaitable<Checked<std::string>> write_todo_tombstone(db::pool::PoolHandle pool, const std::string& todo_id) {
  const std::string now = dstore::now_text();
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
  auto written = db::execute(conn->get(), "UPDATE todos SET deleted = 1, dirty = 1, updated_at = ? WHERE id = ?", now,
                             todo_id);
  if (!written) co_return std::unexpected(keyed_internal(written.error().text()));
  co_return now;
}

// The current occurrence goes into EXDATE and the todo moves on; none when the todo does not recur or has no next
// occurrence (then it is deleted whole).
asio::awaitable<std::optional<Checked<void>>> delete_todo_occurrence(
    db::pool::PoolHandle pool, OptTodoApp& app, const std::string& account_id, const StoredTodo& row,
    std::optional<caldav::push_queue::PushTicket>& ticket, caldav::client::IpcPutPre& put_pre) {
  using Road = std::optional<Checked<void>>;
  // The outer optional tells whether this path took the request, the inner value how it went.
  // Empty means "not handled here", and the caller goes on to delete the whole to-do. A rule with
  // neither due nor start date has no occurrence to exclude and counts as not recurring.
  const bool recurs = row.rrule && !row.rrule->empty() && (row.due || row.start_date);
  if (!recurs) co_return Road{};
  RecurringTodoInput input = recurring_input_of(row);
  // Due names the occurrence when there is one, otherwise the start date does. With due on 1 May
  // and a start of 30 April, 1 May is added. This must precede the next line, which works out the
  // following occurrence from the input including the new exclusion.
  input.exdate = append_todo_exdate(row.exdate, row.due ? *row.due : *row.start_date);
  auto next = build_next_recurring_todo_update(input);
  // Up to this point nothing is stored and ticket, app and put_pre are untouched, so the caller
  // can still use them for the whole delete.
  if (!next) co_return Road{};
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return Road{std::unexpected(keyed_internal(creds.error()))};
  std::string calendar_url = row.cal_url.value_or("");
  // "/cal/tasks" becomes "/cal/tasks/", while a URL that already ends in a slash stays as it is.
  if (!calendar_url.ends_with('/')) calendar_url += '/';
  const auto urls = recurring_todo_push_urls(creds->base_url, row.url, calendar_url, row.uid);

  // The row is written out in full: fields the move doesn't change are copied from the stored
  // to-do, and due, start, exclusions and iCalendar text come from the computed step. No row id is
  // set, yet the stamp and the push below use row.id, so calendar and uid must lead save_todo to
  // the same row.
  dstore::TodoValues values;
  values.calendar_id = row.calendar_id;
  values.account_id = account_id;
  values.uid = row.uid;
  values.etag = row.etag;
  values.url = urls.stored;
  values.summary = row.summary;
  values.description = row.description;
  values.location = row.location;
  values.rrule = row.rrule;
  values.priority = row.priority;
  values.due = next->due;
  values.start_date = next->start;
  values.exdate = input.exdate;
  // The next occurrence starts out open, whatever status the current one had.
  values.status = "needs-action";
  values.ical_data = next->ical;
  values.dirty = true;
  auto saved = co_await dstore::save_todo(pool, std::move(values));
  if (!saved) co_return Road{std::unexpected(keyed_internal(saved.error()))};
  emit_todo_changed(app, account_id);
  auto stamp = co_await dstore::get_todo_updated_at(pool, row.id);
  if (!stamp) co_return Road{std::unexpected(keyed_internal(stamp.error()))};

  TodoPushJob job;
  job.ticket = std::move(ticket);
  job.app = std::move(app);
  job.todo_id = row.id;
  // Two addresses come from the same helper: the row keeps urls.stored, the push writes to
  // urls.put.
  job.url = urls.put;
  job.account_id = account_id;
  job.ical = next->ical;
  job.updated_at = stamp->value_or("");
  // Taken by the caller before this function saved the row, so it describes the state the change
  // started from.
  job.put_pre = std::move(put_pre);
  job.pool = pool;
  job.label = "spawn delete_todo:this";
  spawn_todo_push(std::move(job));
  co_return Road{Checked<void>{}};
}

}  // namespace

// Read-only and ownership checks come first. The ticket and the PUT precondition are then taken
// ahead of the row being loaded or changed. From there the request ends in one of four ways: Gmail
// tombstone, move to the next occurrence, removal with a vanished folder, or CalDAV tombstone.
asio::awaitable<Checked<void>> delete_todo(db::pool::PoolHandle pool, OptTodoApp app, std::string account_id,
                                           std::string todo_id, std::optional<std::string> scope) {
  auto guarded = co_await ensure_todo_folder_not_read_only(pool, todo_id, "delete_todo");
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  // A todo of another account is not this call's to delete, and its server copy would be sent the wrong credentials.
  auto owner = co_await todo_account_id(pool, todo_id);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  // A to-do with no recorded owner passes; a different owner gets the same answer as an id that
  // doesn't exist.
  if (*owner && **owner != account_id) co_return std::unexpected(todo_not_found(todo_id));
  auto ticket = co_await reserve_todo_push(pool, todo_id);
  auto put_pre = co_await dstore::todo_put_precondition(pool, todo_id);
  logging::debug(kDeleteTodoLog, "[IPC delete_todo] account_id={} todo_id={} delete_mode={}", account_id, todo_id,
                 scope ? "Some(" + *scope + ")" : std::string("None"));

  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    logging::debug(kDeleteTodoLog, "[IPC delete_todo/gmail] account_id={} todo_id={}", account_id, todo_id);
    // The scope isn't consulted on this path: the to-do is tombstoned as a whole.
    auto tomb = co_await write_todo_tombstone(pool, todo_id);
    if (!tomb) co_return std::unexpected(std::move(tomb.error()));
    emit_todo_changed(app, account_id);
    spawn_gmail_tasks_push(pool, app, account_id);
    co_return Checked<void>{};
  }

  auto stored = co_await load_stored_todo(pool, todo_id);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  // Nothing is deleted, here or on the server: a pass may have taken the row away (the to-do moved elsewhere).
  if (!*stored) co_return std::unexpected(todo_not_found(todo_id));
  // Needs the folder's URL too, because the push addresses are derived from it. If no next
  // occurrence exists, road stays empty and the code below deletes the to-do whole.
  if (scope && *scope == "this" && *stored && (*stored)->cal_url) {
    auto road = co_await delete_todo_occurrence(pool, app, account_id, **stored, ticket, put_pre);
    if (road) co_return std::move(*road);
  }

  if (*stored) {
    // A to-do of a folder the server no longer has is not there to delete: it goes here, and the folder with its
    // last item.
    auto dropped = co_await drop_if_folder_removed(pool, app, account_id, "todo", (*stored)->calendar_id, todo_id);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    if (*dropped) co_return Checked<void>{};
  }
  auto tomb = co_await write_todo_tombstone(pool, todo_id);
  if (!tomb) co_return std::unexpected(std::move(tomb.error()));
  emit_todo_changed(app, account_id);
  // A to-do without a server address needs no DELETE, so its tombstone is the end of the work.
  if (*stored && (*stored)->url && !(*stored)->url->empty()) {
    TodoDeleteJob job;
    job.ticket = std::move(ticket);
    job.app = std::move(app);
    job.pool = pool;
    job.todo_id = todo_id;
    job.url = *(*stored)->url;
    job.account_id = account_id;
    job.calendar_id = (*stored)->calendar_id;
    // The stamp the tombstone was written with, not the older one of the loaded row.
    job.updated_at = *tomb;
    job.etag = (*stored)->etag;
    spawn_todo_delete(std::move(job));
  }
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
