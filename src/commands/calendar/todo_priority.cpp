#include "account/sync_profile.h"
#include "caldav/ical/todo_valarm_blocks.h"
#include "caldav/ical/vtodo_writer.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "commands/calendar/todo_commands.h"
#include "commands/calendar/todo_push.h"
#include "commands/calendar/todo_rows.h"
#include "commands/calendar/write_guards.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kPriorityLog = "brimlet_desktop_lib::commands::calendar::update_todo_priority";

std::string priority_vtodo_status(const std::string& stored) {
  if (stored == "completed") return "COMPLETED";
  if (stored == "cancelled") return "CANCELLED";
  if (stored == "in-process") return "IN-PROCESS";
  if (stored != "needs-action") logging::warn(kPriorityLog, "알 수 없는 todo status: {}", stored);
  return "NEEDS-ACTION";
}

}  // namespace

asio::awaitable<Checked<void>> update_todo_priority(db::pool::PoolHandle pool, OptTodoApp app, std::string todo_id,
                                                    std::int64_t priority) {
  auto guarded = co_await ensure_todo_folder_not_read_only(pool, todo_id, "update_todo_priority");
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  auto ticket = co_await reserve_todo_push(pool, todo_id);
  auto put_pre = co_await brimlet::calendar::storage::todo_put_precondition(pool, todo_id);
  logging::debug(kPriorityLog, "[IPC update_todo_priority] todo_id={} priority={}", todo_id, priority);
  auto owner = co_await todo_account_id(pool, todo_id);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (*owner) {
    const bool gmail = co_await account::manager::is_gmail_account(pool, **owner);
    if (gmail) {
      logging::warn(kPriorityLog, "[IPC update_todo_priority] Gmail 할일은 우선순위를 지원하지 않는다 — 거부: todo_id={}",
                    todo_id);
      co_return std::unexpected(IpcError::validation("error.calendar.gmail_todo_field_unsupported"));
    }
  }
  const std::string now = brimlet::calendar::storage::now_text();
  auto stored = co_await load_stored_todo(pool, todo_id);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  if (!*stored) co_return std::unexpected(todo_not_found(todo_id));
  const StoredTodo& row = **stored;

  caldav::ical::TodoFields fields;
  fields.uid = row.uid;
  fields.summary = row.summary.value_or("");
  fields.due = row.due;
  fields.start = row.start_date;
  fields.location = row.location;
  fields.priority = priority;
  fields.status = priority_vtodo_status(row.status);
  fields.description = row.description;
  fields.rrule = row.rrule;
  fields.exdate = row.exdate;
  if (row.ical_data) {
    auto blocks = caldav::ical::extract_todo_valarm_blocks(*row.ical_data);
    if (!blocks.empty()) fields.valarm_blocks = std::move(blocks);
  }
  fields.completed_at = row.completed;
  fields.stored_ical = row.ical_data;
  const std::string ical = caldav::ical::to_ical_vtodo(fields);
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
    auto written = db::execute(conn->get(),
                               "UPDATE todos SET priority = ?, ical_data = ?, etag = NULL, "
                               "last_known_etag = COALESCE(etag, last_known_etag), push_status = NULL, dirty = 1, "
                               "updated_at = ? WHERE id = ?",
                               priority, ical, now, todo_id);
    if (!written) co_return std::unexpected(keyed_internal(written.error().text()));
  }
  emit_todo_changed(app, row.account_id);
  if (!row.url) {
    logging::warn(kPriorityLog, "[update_todo_priority] todo_url is None — 서버 동기 건너뜀 todo_id={}", todo_id);
    co_return Checked<void>{};
  }
  TodoPushJob job;
  job.ticket = std::move(ticket);
  job.app = std::move(app);
  job.todo_id = todo_id;
  job.url = *row.url;
  job.account_id = row.account_id;
  job.ical = ical;
  job.updated_at = now;
  job.put_pre = std::move(put_pre);
  job.prev_etag = row.etag;
  job.pool = pool;
  job.label = "spawn update_todo_priority";
  spawn_todo_push(std::move(job));
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
