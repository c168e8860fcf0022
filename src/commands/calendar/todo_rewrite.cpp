#include "commands/calendar/todo_rewrite.h"

#include "caldav/ical/todo_valarm_blocks.h"
#include "commands/calendar/todo_push.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {

caldav::ical::TodoFields stored_todo_fields(const StoredTodo& row) {
  caldav::ical::TodoFields fields;
  fields.uid = row.uid;
  fields.summary = row.summary.value_or("");
  fields.due = row.due;
  fields.start = row.start_date;
  fields.location = row.location;
  fields.priority = row.priority;
  fields.description = row.description;
  fields.rrule = row.rrule;
  fields.exdate = row.exdate;
  if (row.ical_data) {
    auto blocks = caldav::ical::extract_todo_valarm_blocks(*row.ical_data);
    if (!blocks.empty()) fields.valarm_blocks = std::move(blocks);
  }
  fields.completed_at = row.completed;
  fields.stored_ical = row.ical_data;
  fields.keep_stored_due = true;
  fields.keep_stored_start = true;
  return fields;
}

asio::awaitable<Checked<void>> save_and_push_todo(db::pool::PoolHandle pool, OptTodoApp app, StoredTodo row,
                                                  caldav::ical::TodoFields fields, TodoRowWrite write,
                                                  TodoRewrite rewrite) {
  const std::string ical = caldav::ical::to_ical_vtodo(fields);
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
    auto written = write(conn->get(), ical);
    if (!written) co_return std::unexpected(keyed_internal(written.error().text()));
  }
  emit_todo_changed(app, row.account_id);
  if (!row.url) {
    logging::warn(rewrite.log_target, "[{}] todo_url is None — 서버 동기 건너뜀 todo_id={}", rewrite.command, row.id);
    co_return Checked<void>{};
  }
  TodoPushJob job;
  job.ticket = std::move(rewrite.ticket);
  job.app = std::move(app);
  job.todo_id = row.id;
  job.url = *row.url;
  job.account_id = row.account_id;
  job.ical = ical;
  job.updated_at = rewrite.now;
  job.put_pre = std::move(rewrite.put_pre);
  job.prev_etag = row.etag;
  job.pool = pool;
  job.label = "spawn " + rewrite.command;
  spawn_todo_push(std::move(job));
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
