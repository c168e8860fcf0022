#pragma once
// The bodies of the todo commands apart from their IPC registration. Each writes the local row first and answers;
// a CalDAV todo then reaches its server through a background push in the resource's write order, a Google todo
// through the account's Google Tasks pass.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "calendar/requests.h"
#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

using OptTodoApp = std::optional<platform::AppHandle>;

// The new row's id (not its uid).
asio::awaitable<Checked<std::string>> create_todo(db::pool::PoolHandle pool, OptTodoApp app, std::string account_id,
                                                  brimlet::calendar::requests::CreateTodoRequest request);
// The live todos of the account's visible, synced todo lists, open ones first, as one JSON array.
asio::awaitable<Checked<nlohmann::ordered_json>> list_todos(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<Checked<void>> update_todo(db::pool::PoolHandle pool, OptTodoApp app, std::string account_id,
                                           brimlet::calendar::requests::UpdateTodoRequest request);
asio::awaitable<Checked<void>> update_todo_status(db::pool::PoolHandle pool, OptTodoApp app, std::string todo_id,
                                                  bool completed);
asio::awaitable<Checked<void>> update_todo_priority(db::pool::PoolHandle pool, OptTodoApp app, std::string todo_id,
                                                    std::int64_t priority);
// `scope` "this" removes only the current occurrence of a recurring todo; anything else removes the todo.
asio::awaitable<Checked<void>> delete_todo(db::pool::PoolHandle pool, OptTodoApp app, std::string account_id,
                                           std::string todo_id, std::optional<std::string> scope);

}  // namespace brimlet::commands::calendar
