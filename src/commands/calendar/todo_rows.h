#pragma once
// What the todo commands read of a stored todo before they write it, and the change event they send after.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

struct StoredTodo {
  std::string id, calendar_id, account_id, uid, status;
  std::optional<std::string> etag, url, summary, description, due, start_date, location, rrule, exdate, completed,
      ical_data, last_known_etag, push_status, cal_url;
  std::int64_t priority = 0;
  bool deleted = false, dirty = false;
  std::string created_at, updated_at;
};

// The row with its calendar's collection URL; none when no todo has the id. Errors are the database's texts.
asio::awaitable<std::expected<std::optional<StoredTodo>, std::string>> load_stored_todo(db::pool::PoolHandle pool,
                                                                                       std::string todo_id);

// INTERNAL "error.calendar.todo_not_found" with the id as detail.
IpcError todo_not_found(const std::string& todo_id);

void emit_todo_changed(const std::optional<platform::AppHandle>& app, const std::string& account_id);

}  // namespace brimlet::commands::calendar
