#include "account/sync_profile.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "commands/calendar/todo_commands.h"
#include "commands/calendar/todo_push.h"
#include "commands/calendar/todo_rewrite.h"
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
  // An unlisted value such as "done" is logged and sent as NEEDS-ACTION, while "needs-action" gets
  // there silently; the row's own status column stays as it was.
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
  // One timestamp serves both the row's updated_at and the rewrite: the push records its result
  // only on a row still carrying it, so two separate clock reads could make the push miss its own
  // edit.
  const std::string now = brimlet::calendar::storage::now_text();
  auto stored = co_await load_stored_todo(pool, todo_id);
  if (!stored) co_return std::unexpected(keyed_internal(stored.error()));
  if (!*stored) co_return std::unexpected(todo_not_found(todo_id));
  const StoredTodo& row = **stored;

  caldav::ical::TodoFields fields = stored_todo_fields(row);
  fields.priority = priority;
  fields.status = priority_vtodo_status(row.status);
  // Captures by reference, which holds because this coroutine's frame outlives the awaited save.
  auto write = [&](db::Connection& conn, const std::string& ical) {
    // COALESCE keeps the last server version over repeated edits: etag "a" moves to
    // last_known_etag, and a second edit, finding etag NULL, leaves "a" there.
    return db::execute(conn,
                       "UPDATE todos SET priority = ?, ical_data = ?, etag = NULL, "
                       "last_known_etag = COALESCE(etag, last_known_etag), push_status = NULL, dirty = 1, "
                       "updated_at = ? WHERE id = ?",
                       priority, ical, now, todo_id);
  };
  TodoRewrite rewrite{"update_todo_priority", kPriorityLog, std::move(ticket), std::move(put_pre), now};
  auto done = co_await save_and_push_todo(pool, std::move(app), row, std::move(fields), write, std::move(rewrite));
  co_return done;
}

}  // namespace brimlet::commands::calendar
