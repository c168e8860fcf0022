/*
 * Stores a new to-do and answers with its row id, leaving the remote write to a push that runs
 * after the row is saved. Rule, account and folder checks come first and apply to both kinds of
 * account; after them a Gmail account takes a shorter path of its own, while a CalDAV account also
 * gets a resource URL and iCalendar text. Either path saves the row as dirty, signals the change,
 * then spawns its push, so the push finds a stored row to work from.
 */
#include "account/sync_profile.h"
#include "caldav/client/credentials.h"
#include "caldav/client/urls.h"
#include "caldav/ical/todo_valarm_blocks.h"
#include "caldav/ical/vtodo_writer.h"
#include "caldav/push_queue.h"
#include "calendar/exceptions.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/todos.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/gmail_todo_writes.h"
#include "commands/calendar/todo_commands.h"
#include "commands/calendar/todo_push.h"
#include "commands/calendar/todo_rows.h"
#include "commands/calendar/write_guards.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kCreateTodoLog = "brimlet_desktop_lib::commands::calendar::create_todo";
namespace tmodels = brimlet::calendar::models;
namespace tstorage = brimlet::calendar::storage;

// A uid as random as a row id, and independent of it.
std::string fresh_todo_uid() { return tstorage::new_row_id(); }

// Keeps summary, description and due from the request; the row gets no URL and no iCalendar text,
// which the CalDAV path does fill in. The writability check precedes the save, so a refused
// calendar leaves nothing stored.
asio::awaitable<Checked<std::string>> create_gmail_todo(db::pool::PoolHandle pool, OptTodoApp app,
                                                        std::string account_id,
                                                        brimlet::calendar::requests::CreateTodoRequest request) {
  auto writable = co_await ensure_gmail_todo_writable(pool, request.calendar_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  logging::debug(kCreateTodoLog, "[IPC create_todo/gmail] account_id={} calendar_id={} summary={:?} due={}",
                 account_id, request.calendar_id, request.summary, request.due.value_or("None"));
  // Warns and goes on: a request with a priority or an alarm still creates the to-do, without
  // those fields.
  warn_dropped_gmail_todo_fields("create_todo", request.priority, request.start_date, request.location, request.rrule,
                                 request.alarms);
  tstorage::TodoValues row;
  row.calendar_id = request.calendar_id;
  row.account_id = account_id;
  row.uid = fresh_todo_uid();
  row.summary = request.summary;
  row.description = request.description;
  row.due = request.due;
  row.status = "needs-action";
  row.dirty = true;
  // The row is moved into the save, so what follows works from account_id and the returned id.
  auto saved = co_await tstorage::save_todo(pool, std::move(row));
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  emit_todo_changed(app, account_id);
  // The push is told the account and not the to-do, so the dirty row has to be in storage before
  // this call.
  spawn_gmail_tasks_push(pool, app, account_id);
  co_return std::move(*saved);
}

}  // namespace

// The checks run from the cheapest outwards: the rule needs no database, then the account, then
// the folder. A failure in one of them returns before a row is written or a push is reserved.
asio::awaitable<Checked<std::string>> create_todo(db::pool::PoolHandle pool, OptTodoApp app, std::string account_id,
                                                  brimlet::calendar::requests::CreateTodoRequest request) {
  // The rule is judged against a start taken from start_date and due, and the accepted form
  // replaces the one in the request. Both the iCalendar text and the stored row read request.rrule
  // later, so they agree on it.
  auto rule = take_rule(request.rrule, std::nullopt, todo_rule_start(request.start_date, request.due));
  if (!rule) co_return std::unexpected(std::move(rule.error()));
  request.rrule = std::move(*rule);
  auto known = co_await ensure_account_known(pool, account_id);
  if (!known) co_return std::unexpected(std::move(known.error()));
  auto guarded = co_await ensure_folder_not_read_only(pool, request.calendar_id, "create_todo");
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    // app, account_id and request are moved from here on, which is why this branch has to return.
    auto created = co_await create_gmail_todo(pool, std::move(app), std::move(account_id), std::move(request));
    co_return created;
  }

  logging::debug(kCreateTodoLog, "[IPC create_todo] account_id={} calendar_id={} summary={:?}", account_id,
                 request.calendar_id, request.summary);
  // The folder is loaded for two uses: whether it takes to-dos, and its URL, from which the new
  // resource's address is built.
  auto folder = co_await tstorage::get_calendar(pool, request.calendar_id);
  if (!folder) co_return std::unexpected(keyed_internal(folder.error()));
  auto accepts = ensure_calendar_accepts_component(*folder, tmodels::ComponentKind::todo);
  if (!accepts) co_return std::unexpected(std::move(accepts.error()));

  // One uid serves the queue key, the iCalendar text, the resource's address and the row.
  // Generating it a second time would break the link between the local row and its server copy.
  const std::string uid = fresh_todo_uid();
  auto ticket = caldav::push_queue::reserve(caldav::push_queue::push_key("todo", request.calendar_id, uid));
  // A request without alarms is treated like one with an empty list.
  const auto blocks = caldav::ical::build_todo_valarm_blocks(request.alarms.value_or(std::vector<std::string>{}));

  caldav::ical::TodoFields fields;
  fields.uid = uid;
  fields.summary = request.summary;
  fields.due = request.due;
  fields.start = request.start_date;
  fields.location = request.location;
  fields.priority = request.priority;
  // The iCalendar text carries the status in upper case, as the format spells it; the row below
  // stores the same state in lower case.
  fields.status = "NEEDS-ACTION";
  fields.description = request.description;
  fields.rrule = request.rrule;
  fields.exdate = request.exdate;
  fields.valarm_blocks = blocks;
  const std::string ical = caldav::ical::to_ical_vtodo(fields);

  // Credentials supply the base URL, so they are fetched before the save; if they can't be had, no
  // row is left behind.
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  const std::string url = caldav::client::resolve_full_url(creds->base_url, todo_href(folder->url, uid));

  tstorage::TodoValues row;
  row.calendar_id = request.calendar_id;
  row.account_id = account_id;
  row.uid = uid;
  row.url = url;
  row.summary = request.summary;
  row.description = request.description;
  row.due = request.due;
  row.start_date = request.start_date;
  row.location = request.location;
  row.rrule = request.rrule;
  row.exdate = request.exdate;
  row.priority = request.priority;
  row.status = "needs-action";
  row.ical_data = ical;
  row.dirty = true;
  auto saved = co_await tstorage::save_todo(pool, std::move(row));
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  emit_todo_changed(app, account_id);

  // The stamp is read back from the saved row and travels with the job, tying the push to this
  // state of the row.
  auto stamp = co_await tstorage::get_todo_updated_at(pool, *saved);
  if (!stamp) co_return std::unexpected(keyed_internal(stamp.error()));

  TodoPushJob job;
  job.ticket = std::move(ticket);
  job.app = std::move(app);
  // Copied, not moved, since the same id is the command's answer below.
  job.todo_id = *saved;
  job.url = url;
  job.account_id = account_id;
  job.ical = ical;
  job.updated_at = stamp->value_or("");
  job.pool = pool;
  job.label = "spawn create_todo";
  spawn_todo_push(std::move(job));
  co_return std::move(*saved);
}

}  // namespace brimlet::commands::calendar
