#pragma once
// The recurring road of the status command: the finished occurrence saved as a new completed todo and the series
// moved to its next occurrence, both in one transaction; then one task pushes the new resource and the series.
#include <asio/awaitable.hpp>

#include <optional>

#include "caldav/client/put_precondition.h"
#include "caldav/push_queue.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/todo_rules.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

struct StoredTodo;

RecurringTodoInput recurring_input_of(const StoredTodo& row);

asio::awaitable<Checked<void>> complete_recurring_todo(db::pool::PoolHandle pool,
                                                       std::optional<platform::AppHandle> app, StoredTodo row,
                                                       NextRecurringTodoUpdate next,
                                                       std::optional<caldav::push_queue::PushTicket> ticket,
                                                       caldav::client::IpcPutPre put_pre);

}  // namespace brimlet::commands::calendar
