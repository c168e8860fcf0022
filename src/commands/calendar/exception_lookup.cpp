// The exception row of one occurrence, for the editor of a single occurrence: read only, the same for every
// account kind.
#include "calendar/storage/events.h"
#include "commands/calendar/series_commands.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {

asio::awaitable<Checked<std::optional<brimlet::calendar::models::Event>>> find_exception_event(
    db::pool::PoolHandle pool, std::string master_id, std::string recurrence_id) {
  logging::debug("brimlet_desktop_lib::commands::calendar::exception_lookup",
                 "[IPC find_exception_event] master_id={} recurrence_id={}", master_id, recurrence_id);
  auto master = co_await brimlet::calendar::storage::get_event(pool, master_id);
  if (!master) co_return std::unexpected(keyed_internal(master.error()));
  if (!*master)
    co_return std::unexpected(
        keyed_internal("no rows returned by a query that expected to return at least one row"));
  std::optional<std::string> found;
  {
    auto conn = co_await pool->acquire();
    if (!conn)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto stmt = conn->get().prepare(
        "SELECT id FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id = ? AND deleted = 0 LIMIT 1");
    if (!stmt)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
    stmt->bind_all((*master)->calendar_id, (*master)->uid, recurrence_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", row.error().text()));
    if (*row) found = stmt->column_text(0);
  }
  if (!found) co_return std::optional<brimlet::calendar::models::Event>();
  auto exception = co_await brimlet::calendar::storage::get_event(pool, *found);
  if (!exception) co_return std::unexpected(keyed_internal(exception.error()));
  co_return std::move(*exception);
}

}  // namespace brimlet::commands::calendar
