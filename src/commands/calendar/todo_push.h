#pragma once
// The background server write of a CalDAV todo command: the command takes the todo's write-order turn before it
// saves, answers, and this task then sends one PUT of the whole VTODO resource in that turn, recording the result
// on the row with compare-and-set writes on the updated_at the command left, so an edit made while the request was
// on the wire is neither stamped with the older ETag nor thrown away by its refusal.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "caldav/client/put_precondition.h"
#include "caldav/push_queue.h"
#include "commands/calendar/todo_rules.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

// The todo's turn under "todo:<calendar id>:<uid>"; none when no row has the id or its read fails (then logged).
asio::awaitable<std::optional<caldav::push_queue::PushTicket>> reserve_todo_push(db::pool::PoolHandle pool,
                                                                                 std::string todo_id);

// After the server copy won: the next pull of the todo's calendar re-reads the collection. The calendar's id when
// its tag was cleared.
asio::awaitable<std::optional<std::string>> invalidate_ctag_after_server_wins_todo(
    db::pool::PoolHandle pool, const std::expected<bool, std::string>& claim, std::string todo_id, std::string label);

struct TodoPushJob {
  std::optional<caldav::push_queue::PushTicket> ticket;
  std::optional<platform::AppHandle> app;
  std::string todo_id, url, account_id, ical, updated_at;
  // None: a new resource (If-None-Match "*", healed by the transport when the name is taken); otherwise the row's
  // pre-edit state, chained on what the previous holder of the turn wrote.
  std::optional<caldav::client::IpcPutPre> put_pre;
  std::optional<std::string> prev_etag;
  db::pool::PoolHandle pool;
  std::string label;  // "spawn update_todo", "spawn create_todo", ...
  // The previous holder's outcome when the caller already waited for the turn.
  std::optional<caldav::push_queue::PrevOutcome> waited;
  // A refused create is announced too when it stands beside another write the user made (a finished occurrence).
  bool announce_refused_create = false;
};

// Create (no precondition): a 403 or 412 lets the server win without a failure event, since the web UI never saw
// a server copy to lose; an update reports every failure.
asio::awaitable<void> run_todo_push(TodoPushJob job);
void spawn_todo_push(TodoPushJob job);

// A finished occurrence of a recurring todo and the series moved on: the new resource first, then the series, in
// the series' turn; a series whose previous writer moved it away writes neither.
asio::awaitable<void> run_recurring_completion_push(TodoPushJob completed, TodoPushJob recurring);
void spawn_recurring_completion_push(TodoPushJob completed, TodoPushJob recurring);

}  // namespace brimlet::commands::calendar
