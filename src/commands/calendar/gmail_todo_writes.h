#pragma once
// A Google task list is written locally and reaches Google through the account's Google Tasks pass: the list's
// write guard, the warning for fields a Google task cannot hold, and the background push-then-pull.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

asio::awaitable<Checked<void>> ensure_gmail_todo_writable(db::pool::PoolHandle pool, std::string calendar_id);

void warn_dropped_gmail_todo_fields(std::string_view label, std::int64_t priority,
                                    const std::optional<std::string>& start_date,
                                    const std::optional<std::string>& location, const std::optional<std::string>& rrule,
                                    const std::optional<std::vector<std::string>>& alarms);

void spawn_gmail_tasks_push(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id);

}  // namespace brimlet::commands::calendar
