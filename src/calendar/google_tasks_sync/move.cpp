/*
 * Moves a task by inserting the copy first and deleting the original second, so that a failed step
 * never leaves the task in neither list. One function makes the two calls on a given client; the
 * other gets the account's client, builds the request body and hands both on. A failure before or
 * during the insert is an error, while a failed delete only sets a flag in the result.
 */
#include "calendar/google_tasks_sync/move.h"

#include "calendar/google_tasks_sync/pass.h"
#include "calendar/storage/clock.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::calendar::google_tasks_sync {
namespace {

constexpr const char* kTaskMoveTarget = "brimlet::calendar::google_tasks_sync::move";

// The third field, where the pass puts the client's cancel token, stays empty here.
gmail::retry::RateRetry task_move_retry(std::string label, rt::Clock* clock) {
  gmail::retry::RateRetry how{"GTasks", std::move(label), std::nullopt};
  how.clock = clock;
  return how;
}

}  // namespace

asio::awaitable<std::expected<MovedTask, gmail::GmailError>> move_task_with_client(
    const gmail::tasks::client::GoogleTasksClient& client, std::string source_list_id, std::string target_list_id,
    std::string old_task_id, std::string body, rt::Clock* clock) {
  // Captured by reference and not moved from, because the retry may call this more than once with
  // the same body.
  auto insert = [&client, &target_list_id, &body]() { return client.insert_task(target_list_id, body); };
  gmail::retry::RateRetry insert_retry = task_move_retry("tasks.insert(move)", clock);
  auto created = co_await gmail::retry::retry_rate_limited_with(std::move(insert_retry), insert);
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto remove = [&client, &source_list_id, &old_task_id]() { return client.delete_task(source_list_id, old_task_id); };
  gmail::retry::RateRetry delete_retry = task_move_retry("tasks.delete(move)", clock);
  auto deleted = co_await gmail::retry::retry_rate_limited_with(std::move(delete_retry), remove);
  MovedTask moved{std::move(*created), false};
  // No error is returned from here on: it would cost the caller the new task, which already exists
  // in the target list.
  if (!deleted) {
    logging::warn(kTaskMoveTarget, "[GTasks] move: 원본 삭제 실패 (묘비 행으로 재시도 대기): task={} {}", old_task_id,
                  deleted.error().display());
    moved.delete_failed = true;
  }
  co_return moved;
}

asio::awaitable<std::expected<MovedTask, gmail::GmailError>> move_task_between_lists(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
    std::string source_list_id, std::string target_list_id, std::string old_task_id,
    gmail::tasks::map::TodoFields todo) {
  auto made = co_await client(std::move(pool), std::move(account_id), std::move(app));
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::string body = gmail::tasks::map::build_task_body(todo, storage::now_text());
  auto moved = co_await move_task_with_client(*made, std::move(source_list_id), std::move(target_list_id),
                                              std::move(old_task_id), std::move(body));
  co_return moved;
}

}  // namespace brimlet::calendar::google_tasks_sync
