#pragma once
// One Google Tasks pass of an account, under its "calendar" lock: the push of dirty todos, the task lists as todo
// calendars, the repair of tasks found in two lists, and the pull of each synced list by its time cursor. A
// refused token is expired and the whole pass runs once more.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "calendar/google_sync/store_calls.h"
#include "calendar/google_sync/unpushed.h"
#include "calendar/models.h"
#include "gmail/tasks/client.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::calendar::google_tasks_sync {

using gmail::tasks::client::GoogleTasksClient;
using google_sync::GResult;

inline constexpr std::size_t kNotesLimit = 4096;  // characters

struct TasksCounts {
  std::uint64_t lists = 0, todos = 0;
  std::vector<google_sync::UnpushedRow> unpushed;  // todos whose push failed
};

asio::awaitable<std::expected<GoogleTasksClient, gmail::GmailError>> client(db::pool::PoolHandle pool,
                                                                           std::string account_id,
                                                                           std::optional<platform::AppHandle> app);
// An insert's or a patch's answer is taken only as the task written: an id (`written`, for a patch) and an etag.
// Anything else is a parse failure and the row stays dirty.
std::expected<void, gmail::GmailError> check_written_task(const gmail::tasks::models::GTask& answer,
                                                          const std::optional<std::string>& written);
asio::awaitable<GResult<void>> push_one_todo(db::pool::PoolHandle pool, const GoogleTasksClient& client,
                                             models::Todo todo, std::string list_id);
// One page of a list's tasks updated since `updated_min`, inside the rate-limited retry.
asio::awaitable<GResult<gmail::tasks::models::GTasksResponse>> read_tasks_page(
    const GoogleTasksClient& client, const std::string& list_id, std::optional<std::string> updated_min,
    std::optional<std::string> page_token);
asio::awaitable<GResult<std::int64_t>> sync_tasks(db::pool::PoolHandle pool, const GoogleTasksClient& client,
                                                  std::string account_id, std::string calendar_id,
                                                  std::string list_id, rt::CancellationToken cancel);

asio::awaitable<std::expected<TasksCounts, std::string>> sync_all(std::string account_id,
                                                                  std::optional<platform::AppHandle> app,
                                                                  db::pool::PoolHandle pool,
                                                                  rt::CancellationToken cancel);

}  // namespace brimlet::calendar::google_tasks_sync
