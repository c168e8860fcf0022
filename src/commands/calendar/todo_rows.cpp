#include "commands/calendar/todo_rows.h"

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "platform/change_events.h"

namespace brimlet::commands::calendar {

asio::awaitable<std::expected<std::optional<StoredTodo>, std::string>> load_stored_todo(db::pool::PoolHandle pool,
                                                                                       std::string todo_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT t.id, t.calendar_id, t.account_id, t.uid, t.status, t.etag, t.url, t.summary, t.description, t.due, "
      "t.start_date, t.location, t.rrule, t.exdate, t.completed, t.ical_data, t.last_known_etag, t.push_status, "
      "c.url, t.priority, t.deleted, t.dirty, t.created_at, t.updated_at "
      "FROM todos t LEFT JOIN calendars c ON t.calendar_id = c.id WHERE t.id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(todo_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<StoredTodo>{};
  StoredTodo t;
  t.id = stmt->column_text(0);
  t.calendar_id = stmt->column_text(1);
  t.account_id = stmt->column_text(2);
  t.uid = stmt->column_text(3);
  t.status = stmt->column_optional_text(4).value_or("needs-action");
  t.etag = stmt->column_optional_text(5);
  t.url = stmt->column_optional_text(6);
  t.summary = stmt->column_optional_text(7);
  t.description = stmt->column_optional_text(8);
  t.due = stmt->column_optional_text(9);
  t.start_date = stmt->column_optional_text(10);
  t.location = stmt->column_optional_text(11);
  t.rrule = stmt->column_optional_text(12);
  t.exdate = stmt->column_optional_text(13);
  t.completed = stmt->column_optional_text(14);
  t.ical_data = stmt->column_optional_text(15);
  t.last_known_etag = stmt->column_optional_text(16);
  t.push_status = stmt->column_optional_text(17);
  t.cal_url = stmt->column_optional_text(18);
  t.priority = stmt->column_optional_int(19).value_or(0);
  t.deleted = stmt->column_int(20) != 0;
  t.dirty = stmt->column_int(21) != 0;
  t.created_at = stmt->column_text(22);
  t.updated_at = stmt->column_text(23);
  co_return std::optional<StoredTodo>{std::move(t)};
}

IpcError todo_not_found(const std::string& todo_id) {
  return keyed_internal("error.calendar.todo_not_found: " + todo_id);
}

void emit_todo_changed(const std::optional<platform::AppHandle>& app, const std::string& account_id) {
  if (app) platform::emit_scoped_on_handle_with(*app, "todo", account_id, nlohmann::ordered_json::object());
}

}  // namespace brimlet::commands::calendar
