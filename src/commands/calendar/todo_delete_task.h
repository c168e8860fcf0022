#pragma once
// The server DELETE of a todo tombstone. It takes the todo's write-order turn like every other write of the
// resource: a delete right after a create or an edit would otherwise race that PUT, and the todo would come back
// with the next pull. In its turn it reads the url and ETag afresh and prefers the ETag the previous holder wrote.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "caldav/push_queue.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

struct TodoDeleteJob {
  std::optional<caldav::push_queue::PushTicket> ticket;
  std::optional<platform::AppHandle> app;
  db::pool::PoolHandle pool;
  std::string todo_id, url, account_id, calendar_id, updated_at;
  std::optional<std::string> etag;
};

asio::awaitable<void> run_todo_delete(TodoDeleteJob job);
void spawn_todo_delete(TodoDeleteJob job);

}  // namespace brimlet::commands::calendar
