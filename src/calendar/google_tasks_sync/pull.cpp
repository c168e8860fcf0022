// One task list's server changes into the todos table, from ten minutes before its cursor; the cursor becomes the
// time the pull started, and only once every page is in.
#include <algorithm>

#include "calendar/google_sync/store_calls.h"
#include "calendar/google_tasks_sync/pass.h"
#include "calendar/google_tasks_sync/uncertain_create.h"
#include "calendar/storage/side_columns.h"
#include "calendar/storage/todo_membership.h"
#include "calendar/storage/todos.h"
#include "config/rfc3339.h"
#include "gmail/page_guard.h"
#include "gmail/rate_retry.h"
#include "gmail/tasks/map.h"
#include "logging/log.h"

namespace brimlet::calendar::google_tasks_sync {
namespace {
using google_sync::from_store;
using google_sync::on_connection;
constexpr const char* kTaskPullTarget = "brimlet::calendar::google_tasks_sync";
}  // namespace

// The time limit and the page token are moved into the closure, so every retry asks for the same
// page. The list id is held by reference and must outlive the await.
asio::awaitable<GResult<gmail::tasks::models::GTasksResponse>> read_tasks_page(
    const GoogleTasksClient& client, const std::string& list_id, std::optional<std::string> updated_min,
    std::optional<std::string> page_token) {
  auto read_page = [&client, &list_id, updated_min = std::move(updated_min), page_token = std::move(page_token)]() {
    return client.list_tasks(list_id, updated_min, page_token);
  };
  gmail::retry::RateRetry how{"GTasks", "tasks.list", client.cancel_token()};
  auto page = co_await gmail::retry::retry_rate_limited_with(std::move(how), read_page);
  co_return page;
}

// Stores the list page by page and returns the number of tasks saved; deletions are counted only
// for the log. An error or a cancellation on the way leaves the cursor unmoved, so the next pull
// covers the same span again, including tasks already stored.
asio::awaitable<GResult<std::int64_t>> sync_tasks(db::pool::PoolHandle pool, const GoogleTasksClient& client,
                                                  std::string account_id, std::string calendar_id,
                                                  std::string list_id, rt::CancellationToken cancel) {
  auto read_cursor = [&](db::Connection& c) -> db::DbResult<std::optional<std::string>> {
    auto stmt = c.prepare("SELECT sync_token FROM calendars WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(calendar_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return stmt->column_optional_text(0);
  };
  auto cursor = co_await on_connection(pool, read_cursor);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  // Taken before the first page is asked for, so that a change made on the server while the pages
  // are read falls after the new cursor and is covered next time.
  const std::string started = config::rfc3339::now_utc(true, 3);
  std::optional<std::string> updated_min;
  // A cursor of 12:00:00.000Z asks for changes since 11:50:00.000Z. With no cursor, or one that
  // does not parse, the limit stays empty and the whole list is read.
  if (*cursor) {
    if (auto at = config::rfc3339::parse(**cursor)) {
      updated_min = config::rfc3339::format_utc(*at - std::chrono::seconds(600), true, 3);
    } else {
      logging::warn(kTaskPullTarget, "[GTasks] cursor \"{}\" of list {} is not a time; full listing", **cursor, list_id);
    }
  }

  // Rows whose create lost its answer: a task that holds what one of them sent is that row's, not a new todo.
  auto doubtful_done = co_await doubtful_creates(pool, calendar_id);
  if (!doubtful_done) co_return std::unexpected(std::move(doubtful_done.error()));
  std::vector<DoubtfulCreate> doubtful = std::move(*doubtful_done);

  std::int64_t saved = 0, deleted = 0;
  std::optional<std::string> page_token;
  gmail::PageGuard pages("tasks.list (list=" + list_id + ")");
  while (true) {
    if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
    auto page = co_await read_tasks_page(client, list_id, updated_min, page_token);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (const auto& task : page->items) {
      const auto mapped = gmail::tasks::map::map_task(task);
      // The calendar is part of the condition so that a task deleted from this list does not take
      // along a row with the same uid in another. A task that was never stored removes nothing and
      // adds 0 to the count.
      if (mapped.deleted) {
        auto remove = [&](db::Connection& c) {
          return db::execute(c, "DELETE FROM todos WHERE calendar_id = ? AND uid = ?", calendar_id, mapped.uid);
        };
        auto removed = co_await on_connection(pool, remove);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        deleted += *removed;
        continue;
      }
      // The match is by content, as a create whose answer was lost left no task id to compare.
      const auto claimed = std::find_if(doubtful.begin(), doubtful.end(),
                                        [&](const DoubtfulCreate& d) { return task_holds(task, d.sent.body); });
      if (claimed != doubtful.end()) {
        // Counts over the whole account, not just this calendar: a task that some row already
        // holds must not be linked to a second one.
        auto known_q = [&](db::Connection& c) {
          return db::query_int(c, "SELECT COUNT(*) FROM todos WHERE account_id = ? AND uid = ?", account_id, task.id);
        };
        auto known = co_await on_connection(pool, known_q);
        if (!known) co_return std::unexpected(std::move(known.error()));
        if (known->value_or(0) == 0) {
          // Done ahead of the save below, so that the waiting row is tied to this task before the
          // task's values are stored.
          auto linked = co_await link_made_task(pool, claimed->todo_id, task, claimed->sent);
          if (!linked) co_return std::unexpected(std::move(linked.error()));
          // Each waiting row can claim one task only. If two rows sent the same content, the first
          // matching task takes one and the next takes the other. The iterator is invalid after
          // this and is not used again.
          doubtful.erase(claimed);
        }
      }
      // Runs before the save, with this list's calendar as the one where the task was just seen.
      auto reconciled_done = co_await storage::reconcile_todo_membership(pool, account_id, mapped.uid, calendar_id);
      auto reconciled = from_store(std::move(reconciled_done));
      if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
      storage::TodoValues row;
      row.calendar_id = calendar_id;
      row.account_id = account_id;
      row.uid = mapped.uid;
      row.url = mapped.uid;
      row.etag = mapped.etag;
      row.summary = mapped.summary;
      row.description = mapped.description;
      row.due = mapped.due;
      row.status = mapped.status;
      row.completed = mapped.completed;
      auto save_done = co_await storage::save_todo(pool, std::move(row));
      auto stored = from_store(std::move(save_done));
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      ++saved;
    }
    if (!page->next_page_token) break;
    // The guard's refusal is an error, not an early end of the loop, since ending normally would
    // move the cursor past pages that were not read.
    auto followed = pages.follow(*page->next_page_token);
    if (!followed) co_return std::unexpected(std::move(followed.error()));
    page_token = std::move(page->next_page_token);
  }
  // Checked once more because the last page leaves the loop without passing the check at its top.
  if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
  // Writes the start time, not the present one; the next pull then goes back a further ten minutes
  // from it.
  auto moved_done = co_await storage::update_calendar_sync_token(pool, calendar_id, started);
  auto moved = from_store(std::move(moved_done));
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  logging::debug(kTaskPullTarget, "[GTasks] account {} list {}: {} saved, {} deleted (updatedMin {})", account_id,
                 list_id, saved, deleted, updated_min.value_or("none"));
  co_return saved;
}

}  // namespace brimlet::calendar::google_tasks_sync
