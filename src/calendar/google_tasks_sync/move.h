#pragma once
// A task moved between two Google task lists of one account: Google Tasks has no move across lists, so the task
// is inserted into the target list and the old one deleted from the source list, each under the rate-limit retry.
// A delete that fails does not undo the insert: the caller keeps the old task for a later delete.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "gmail/error.h"
#include "gmail/tasks/client.h"
#include "gmail/tasks/map.h"
#include "platform/app_handle.h"

namespace brimlet::rt {
class Clock;
}  // namespace brimlet::rt

namespace brimlet::calendar::google_tasks_sync {

struct MovedTask {
  gmail::tasks::models::GTask task;  // the copy in the target list
  bool delete_failed = false;        // the old task is still in the source list
};

// With a client already made; `clock` times the retry's waits (none: the steady clock).
asio::awaitable<std::expected<MovedTask, gmail::GmailError>> move_task_with_client(
    const gmail::tasks::client::GoogleTasksClient& client, std::string source_list_id, std::string target_list_id,
    std::string old_task_id, std::string body, rt::Clock* clock = nullptr);

// The account's Tasks client, the body from the todo's fields, then the insert and the delete.
asio::awaitable<std::expected<MovedTask, gmail::GmailError>> move_task_between_lists(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
    std::string source_list_id, std::string target_list_id, std::string old_task_id,
    gmail::tasks::map::TodoFields todo);

}  // namespace brimlet::calendar::google_tasks_sync
