#pragma once
// Moving a todo or an event (a whole series) to another calendar of the same account. The answer is
// {"partial_ok": bool}: true only when a move finished but left part of its clean-up for later.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "calendar/models.h"
#include "calendar/requests.h"
#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

asio::awaitable<Checked<nlohmann::ordered_json>> move_todo(db::pool::PoolHandle pool,
                                                           std::optional<platform::AppHandle> app,
                                                           brimlet::calendar::requests::MoveTodoRequest request);
asio::awaitable<Checked<nlohmann::ordered_json>> move_event(db::pool::PoolHandle pool,
                                                            std::optional<platform::AppHandle> app,
                                                            brimlet::calendar::requests::MoveEventRequest request);

// The Google roads of the two moves, entered after their common checks found a Google account.
asio::awaitable<Checked<nlohmann::ordered_json>> move_todo_gmail(db::pool::PoolHandle pool,
                                                                 std::optional<platform::AppHandle> app,
                                                                 brimlet::calendar::requests::MoveTodoRequest request);
asio::awaitable<Checked<nlohmann::ordered_json>> move_event_gmail(db::pool::PoolHandle pool,
                                                                  std::optional<platform::AppHandle> app,
                                                                  brimlet::calendar::models::Event event,
                                                                  brimlet::calendar::models::Calendar source,
                                                                  brimlet::calendar::models::Calendar target);

}  // namespace brimlet::commands::calendar
