#include <nlohmann/json.hpp>

#include "calendar/models_json.h"
#include "calendar/storage/mappers.h"
#include "commands/calendar/todo_commands.h"
#include "db/sqlite.h"

namespace brimlet::commands::calendar {

asio::awaitable<Checked<nlohmann::ordered_json>> list_todos(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
  // A server's ordinary calendar ("mixed") holds todos too, ours and other clients': a todo the program accepted
  // into one is listed with those of the todo lists.
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT t.* FROM todos t JOIN calendars c ON t.calendar_id = c.id "
      "WHERE t.account_id = ? AND t.deleted = 0 AND c.calendar_type IN ('todo', 'mixed') AND c.is_visible = 1 AND c.is_sync = 1 "
      "ORDER BY CASE WHEN t.status='completed' THEN 1 ELSE 0 END, t.priority DESC, t.due ASC"});
  if (!stmt) co_return std::unexpected(keyed_internal(stmt.error().text()));
  stmt->bind_all(account_id);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(keyed_internal(row.error().text()));
    if (!*row) break;
    auto todo = brimlet::calendar::storage::todo_from_row(*stmt);
    if (!todo) co_return std::unexpected(keyed_internal(todo.error()));
    out.push_back(brimlet::calendar::models::to_json(*todo));
  }
  co_return out;
}

}  // namespace brimlet::commands::calendar
