#include "commands/calendar/write_guards.h"

#include "calendar/exceptions.h"
#include "calendar/storage/folders.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kGuardLog = "brimlet_desktop_lib::commands::calendar";

// The first column of at most one row of "SELECT <column> FROM todos WHERE id = ?".
asio::awaitable<Checked<std::optional<std::string>>> guard_todo_column(db::pool::PoolHandle pool, const char* sql,
                                                                       std::string todo_id) {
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
                                                           std::string label) {
  auto calendar = co_await brimlet::calendar::storage::get_calendar(pool, calendar_id);
  if (!calendar) co_return std::unexpected(keyed_internal(calendar.error()));
  auto on_server = ensure_collection_on_server(*calendar, label);
  if (!on_server) co_return std::unexpected(std::move(on_server.error()));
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
  auto checked = co_await ensure_folder_not_read_only(pool, std::move(**calendar_id), std::move(label));
  co_return checked;
}

asio::awaitable<Checked<std::optional<std::string>>> todo_account_id(db::pool::PoolHandle pool, std::string todo_id) {
  auto account = co_await guard_todo_column(pool, "SELECT account_id FROM todos WHERE id = ?", std::move(todo_id));
  co_return account;
}

asio::awaitable<Checked<std::optional<brimlet::calendar::storage::CalendarIdentity>>> event_calendar_identity(
    db::pool::PoolHandle pool, std::string account_id, std::string calendar_id) {
  auto identity = co_await brimlet::calendar::storage::calendar_identity_email(pool, calendar_id, account_id);
  if (!identity) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", identity.error()));
  co_return std::move(*identity);
}

}  // namespace brimlet::commands::calendar
