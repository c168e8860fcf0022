#pragma once
// A task create whose answer was lost or unreadable may have made the task all the same. Before such a row is
// created again, the list is searched for a task holding what was sent; the pull links such a task to its row
// instead of storing it as a new one. The row keeps when the create left and the body it carried until a definite
// answer or the found task settles it.
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "calendar/google_sync/store_calls.h"
#include "calendar/models.h"
#include "gmail/tasks/client.h"

namespace brimlet::calendar::google_tasks_sync {

using google_sync::GResult;

struct SentCreate {
  std::string at;       // RFC 3339, when the create left
  nlohmann::json body;  // the task body it carried
};

// Recorded before an insert leaves, so that a lost answer is known at the next pass even after a restart.
asio::awaitable<GResult<void>> remember_create(db::pool::PoolHandle pool, const std::string& todo_id,
                                               const std::string& body);
// A definite answer: the row is created (again) like any other.
asio::awaitable<GResult<void>> forget_create(db::pool::PoolHandle pool, const std::string& todo_id);
// None for a row with no create in doubt (an unreadable record counts as none).
asio::awaitable<GResult<std::optional<SentCreate>>> sent_create_of(db::pool::PoolHandle pool,
                                                                   const std::string& todo_id);

// Whether the task holds what the body carried: title, notes, status and the due date.
bool task_holds(const gmail::tasks::models::GTask& task, const nlohmann::json& body);

// The task the create made: among the list's tasks updated since ten minutes before it left (clocks differ), the
// first that holds what was sent and that no row of the account stands for. None when the list has no such task.
asio::awaitable<GResult<std::optional<gmail::tasks::models::GTask>>> find_made_task(
    db::pool::PoolHandle pool, const gmail::tasks::client::GoogleTasksClient& client, const std::string& account_id,
    const std::string& list_id, const SentCreate& sent);

// The row takes the task's id as its uid and url, and its etag when the row still holds what was sent (an edit
// made since is then pushed as a patch); the create is no longer in doubt.
asio::awaitable<GResult<void>> link_made_task(db::pool::PoolHandle pool, const std::string& todo_id,
                                              const gmail::tasks::models::GTask& task, const SentCreate& sent);

// The rows of a calendar whose create is in doubt, for the pull to match its tasks against.
struct DoubtfulCreate {
  std::string todo_id;
  SentCreate sent;
};
asio::awaitable<GResult<std::vector<DoubtfulCreate>>> doubtful_creates(db::pool::PoolHandle pool,
                                                                      const std::string& calendar_id);

}  // namespace brimlet::calendar::google_tasks_sync
