#include "caldav/client/credentials.h"
#include "caldav/client/urls.h"
#include "caldav/ical/todo_valarm_blocks.h"
#include "caldav/ical/vtodo_writer.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/todos.h"
#include "commands/calendar/todo_push.h"
#include "commands/calendar/todo_recurrence.h"
#include "commands/calendar/todo_rows.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kRecurLog = "brimlet_desktop_lib::commands::calendar::todo_recurrence";

}  // namespace

RecurringTodoInput recurring_input_of(const StoredTodo& row) {
  RecurringTodoInput in;
  in.uid = row.uid;
  in.summary = row.summary;
  in.description = row.description;
  in.due = row.due;
  in.start_date = row.start_date;
  in.location = row.location;
  in.rrule = row.rrule.value_or("");
  in.exdate = row.exdate;
  in.priority = row.priority;
  if (row.ical_data) in.alarms = caldav::ical::extract_todo_valarm_blocks(*row.ical_data);
  in.ical_data = row.ical_data;
  return in;
}

asio::awaitable<Checked<void>> complete_recurring_todo(db::pool::PoolHandle pool,
                                                       std::optional<platform::AppHandle> app, StoredTodo row,
                                                       NextRecurringTodoUpdate next,
                                                       std::optional<caldav::push_queue::PushTicket> ticket,
                                                       caldav::client::IpcPutPre put_pre) {
  namespace cstore = brimlet::calendar::storage;
  const std::string completed_at = cstore::now_text();
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, row.account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  std::string calendar_url = row.cal_url.value_or("");
  if (!calendar_url.ends_with('/')) calendar_url += '/';
  const std::string done_uid = cstore::new_row_id();
  const std::string done_url = caldav::client::resolve_full_url(creds->base_url, todo_href(calendar_url, done_uid));
  const auto urls = recurring_todo_push_urls(creds->base_url, row.url, calendar_url, row.uid);

  caldav::ical::TodoFields done_fields;
  done_fields.uid = done_uid;
  done_fields.summary = row.summary.value_or("");
  done_fields.due = row.due;
  done_fields.start = row.start_date;
  done_fields.location = row.location;
  done_fields.priority = row.priority;
  done_fields.status = "COMPLETED";
  done_fields.description = row.description;
  if (row.ical_data) {
    auto blocks = caldav::ical::extract_todo_valarm_blocks(*row.ical_data);
    if (!blocks.empty()) done_fields.valarm_blocks = std::move(blocks);
  }
  done_fields.completed_at = completed_at;
  done_fields.stored_ical = row.ical_data;
  const std::string done_ical = caldav::ical::to_ical_vtodo(done_fields);

  cstore::TodoValues done;
  done.calendar_id = row.calendar_id;
  done.account_id = row.account_id;
  done.uid = done_uid;
  done.url = done_url;
  done.summary = row.summary;
  done.description = row.description;
  done.due = row.due;
  done.start_date = row.start_date;
  done.location = row.location;
  done.priority = row.priority;
  done.status = "completed";
  done.completed = completed_at;
  done.ical_data = done_ical;
  done.dirty = true;

  cstore::TodoValues series;
  series.calendar_id = row.calendar_id;
  series.account_id = row.account_id;
  series.uid = row.uid;
  series.url = urls.stored;
  series.summary = row.summary;
  series.description = row.description;
  series.due = next.due;
  series.start_date = next.start;
  series.location = row.location;
  series.rrule = row.rrule;
  series.exdate = row.exdate;
  series.priority = row.priority;
  series.status = "needs-action";
  series.ical_data = next.ical;
  series.dirty = true;

  // Both rows or neither: a completed copy without the advance would show the occurrence twice.
  std::vector<cstore::TodoValues> both;
  both.push_back(std::move(done));
  both.push_back(std::move(series));
  auto saved = co_await cstore::save_todos_together(pool, std::move(both));
  if (!saved) co_return std::unexpected(keyed_internal(saved.error()));
  emit_todo_changed(app, row.account_id);
  const std::string done_id = saved->at(0);
  auto done_stamp = co_await cstore::get_todo_updated_at(pool, done_id);
  if (!done_stamp) co_return std::unexpected(keyed_internal(done_stamp.error()));
  auto series_stamp = co_await cstore::get_todo_updated_at(pool, row.id);
  if (!series_stamp) co_return std::unexpected(keyed_internal(series_stamp.error()));

  TodoPushJob completed_job;
  completed_job.ticket = caldav::push_queue::reserve(caldav::push_queue::push_key("todo", row.calendar_id, done_uid));
  completed_job.app = app;
  completed_job.todo_id = done_id;
  completed_job.url = done_url;
  completed_job.account_id = row.account_id;
  completed_job.ical = done_ical;
  completed_job.updated_at = done_stamp->value_or("");
  completed_job.pool = pool;
  completed_job.label = "spawn recurring complete";

  TodoPushJob recurring_job;
  recurring_job.ticket = std::move(ticket);
  recurring_job.app = std::move(app);
  recurring_job.todo_id = row.id;
  recurring_job.url = urls.put;
  recurring_job.account_id = row.account_id;
  recurring_job.ical = next.ical;
  recurring_job.updated_at = series_stamp->value_or("");
  recurring_job.put_pre = std::move(put_pre);
  recurring_job.prev_etag = row.etag;
  recurring_job.pool = pool;
  recurring_job.label = "spawn recurring complete";
  logging::debug(kRecurLog, "[IPC update_todo_status] recurring complete todo_id={} completed_id={} next_due={}",
                 row.id, done_id, next.due.value_or("None"));
  spawn_recurring_completion_push(std::move(completed_job), std::move(recurring_job));
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
