#pragma once
// What a command that changes one part of a CalDAV todo does around that change: the resource written again from
// the stored row, the row saved with it (dirty, its ETag kept as the last known one until the push records the
// new), the page told, and one PUT in the todo's write order when the todo has a server copy.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "caldav/client/put_precondition.h"
#include "caldav/ical/vtodo_writer.h"
#include "caldav/push_queue.h"
#include "commands/calendar/todo_commands.h"
#include "commands/calendar/todo_rows.h"
#include "db/sqlite.h"

namespace brimlet::commands::calendar {

// The stored row as the fields of its resource, its alarms and its dates' stored lines kept; the command then sets
// what it changes.
caldav::ical::TodoFields stored_todo_fields(const StoredTodo& row);

// Writes the command's columns with the new resource `ical` on the open connection, clearing the row's ETag.
using TodoRowWrite = std::function<db::DbResult<std::int64_t>(db::Connection& conn, const std::string& ical)>;

struct TodoRewrite {
  std::string command;  // "update_todo_priority": named by the log lines and the push's label
  std::string_view log_target;
  std::optional<caldav::push_queue::PushTicket> ticket;
  caldav::client::IpcPutPre put_pre;
  std::string now;  // the row's new updated_at, on which the push records its outcome
};

asio::awaitable<Checked<void>> save_and_push_todo(db::pool::PoolHandle pool, OptTodoApp app, StoredTodo row,
                                                  caldav::ical::TodoFields fields, TodoRowWrite write,
                                                  TodoRewrite rewrite);

}  // namespace brimlet::commands::calendar
