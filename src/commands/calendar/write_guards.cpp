#include "commands/calendar/write_guards.h"

#include "calendar/exceptions.h"
#include "calendar/storage/folders.h"
#include "calendar/storage/removed_calendar.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/todo_rows.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kGuardLog = "brimlet_desktop_lib::commands::calendar";

// The first column of at most one row of "SELECT <column> FROM todos WHERE id = ?".
asio::awaitable<Checked<std::optional<std::string>>> guard_todo_column(db::pool::PoolHandle pool, const char* sql,
                                                                       std::string todo_id) {
  // `sql` is a bare pointer used after this suspension, so its text must outlive the coroutine;
  // the callers here pass string literals.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(keyed_internal(stmt.error().text()));
  stmt->bind_all(todo_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(keyed_internal(row.error().text()));
  if (!*row) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{stmt->column_text(0)};
}

}  // namespace

asio::awaitable<Checked<void>> ensure_folder_not_read_only(db::pool::PoolHandle pool, std::string calendar_id,
                                                           std::string label, FolderWrite write) {
  auto calendar = co_await brimlet::calendar::storage::get_calendar(pool, calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  // Only a new item needs the folder to exist on the server. This comes before the access check,
  // so a new item in a folder that fails both gets the server error, not the read-only one.
  if (write == FolderWrite::new_item) {
    auto on_server = ensure_collection_on_server(*calendar, label);
    if (!on_server) co_return std::unexpected(std::move(on_server.error()));
  }
  if (brimlet::calendar::models::is_read_only_access_level(calendar->access_level)) {
    logging::warn(kGuardLog, "[IPC {}] read-only 폴더 쓰기 차단: calendar_id={} name={:?} access_level={}", label,
                  calendar_id, calendar->name, calendar->access_level);
    co_return std::unexpected(IpcError::validation("error.calendar.read_only_write_blocked"));
  }
  co_return Checked<void>{};
}

asio::awaitable<Checked<void>> ensure_todo_folder_not_read_only(db::pool::PoolHandle pool, std::string todo_id,
                                                                std::string label) {
  auto calendar_id = co_await guard_todo_column(pool, "SELECT calendar_id FROM todos WHERE id = ?", todo_id);
  if (!calendar_id) co_return std::unexpected(std::move(calendar_id.error()));
  if (!*calendar_id) co_return Checked<void>{};
  auto checked =
      co_await ensure_folder_not_read_only(pool, std::move(**calendar_id), std::move(label), FolderWrite::existing_item);
  co_return checked;
}

// True means the item has been handled here and the command is finished. `kind` is a view used
// after suspension points, so its text must stay alive until the await ends.
asio::awaitable<Checked<bool>> drop_if_folder_removed(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                      std::string account_id, std::string_view kind,
                                                      std::string calendar_id, std::string key) {
  namespace storage = brimlet::calendar::storage;
  // A failed read is an error rather than false; otherwise the caller would carry on as if the
  // folder were still on the server.
  auto removed = co_await storage::is_removed_calendar(pool, calendar_id);
  if (!removed) co_return std::unexpected(keyed_internal(removed.error()));
  if (!*removed) co_return false;
  auto went = co_await storage::drop_item_of_removed_calendar(pool, kind, calendar_id, key);
  if (!went) co_return std::unexpected(keyed_internal(went.error()));
  logging::info(kGuardLog, "[IPC delete] 서버에서 삭제된 폴더의 항목 — 로컬에서만 삭제: calendar_id={} kind={} key={} 폴더 삭제={}",
                calendar_id, kind, key, *went);
  if (kind == "todo") emit_todo_changed(app, account_id);
  if (kind == "event" || *went) emit_calendar_changed(app, account_id);
  co_return true;
}

// Cleanup after the move, with no result to check: a failure is logged and does not reach the
// caller.
asio::awaitable<void> drop_source_if_removed_and_empty(db::pool::PoolHandle pool, std::string calendar_id) {
  auto went = co_await brimlet::calendar::storage::drop_removed_calendar_if_empty(pool, calendar_id);
  if (!went)
    logging::warn(kGuardLog, "[IPC move] 삭제된 폴더 정리 실패 (다음 sync 가 정리): calendar_id={} err={}", calendar_id,
                  went.error());
  else if (*went)
    logging::info(kGuardLog, "[IPC move] 서버에서 삭제된 폴더의 마지막 항목 이동 — 폴더 삭제: calendar_id={}", calendar_id);
}

asio::awaitable<Checked<std::optional<std::string>>> todo_account_id(db::pool::PoolHandle pool, std::string todo_id) {
  auto account = co_await guard_todo_column(pool, "SELECT account_id FROM todos WHERE id = ?", std::move(todo_id));
  co_return account;
}

asio::awaitable<Checked<std::optional<brimlet::calendar::storage::CalendarIdentity>>> event_calendar_identity(
    db::pool::PoolHandle pool, std::string account_id, std::string calendar_id) {
  // The storage call takes the calendar id first, the reverse of this function's order. Both are
  // strings, so a swap would still compile.
  auto identity = co_await brimlet::calendar::storage::calendar_identity_email(pool, calendar_id, account_id);
  if (!identity) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", identity.error()));
  co_return std::move(*identity);
}

}  // namespace brimlet::commands::calendar
