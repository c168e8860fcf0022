#include "calendar/google_tasks_sync/pass.h"

#include <map>
#include <set>

#include "account/sync_profile.h"
#include "auth/oauth2/valid_token.h"
#include "calendar/storage/folders.h"
#include "calendar/storage/mappers.h"
#include "calendar/storage/side_columns.h"
#include "gmail/auth_retry.h"
#include "gmail/page_guard.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"
#include "sync/locks.h"

namespace brimlet::calendar::google_tasks_sync {
namespace {

using google_sync::from_store;
using google_sync::on_connection;
constexpr const char* kTasksPassTarget = "brimlet::calendar::google_tasks_sync";
constexpr std::string_view kListPrefix = "gtasks:";

// Auth errors are singled out because they end a run at once and are the only ones that earn a
// second run.
bool tasks_auth(const gmail::GmailError& e) { return e.kind() == gmail::GmailError::Kind::auth; }

// Ties a local calendar row to its Google list, whose id is kept here without the "gtasks:"
// prefix. The flag is the stored is_sync of a known list, and true for one seen for the first
// time.
struct ListEntry {
  std::string calendar_id, list_id;
  bool sync = false;
};

asio::awaitable<GResult<void>> push_dirty_todos(db::pool::PoolHandle pool, const GoogleTasksClient& client,
                                                const std::string& account_id, const rt::CancellationToken& cancel,
                                                std::vector<google_sync::UnpushedRow>& unpushed) {
  auto read_dirty = [&](db::Connection& c) -> db::DbResult<std::vector<models::Todo>> {
    // There is no filter on `deleted`, since a row deleted locally must still be pushed as a
    // delete.
    auto stmt = c.prepare("SELECT * FROM todos WHERE account_id = ? AND dirty = 1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id);
    std::vector<models::Todo> todos;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto todo = storage::todo_from_row(*stmt);
      // The mapper fails with plain text, so it is wrapped as a database error to fit the one
      // error type that the connection helper accepts.
      if (!todo) return std::unexpected(db::DbError::from_sqlite(1, todo.error()));
      todos.push_back(std::move(*todo));
    }
    return todos;
  };
  auto dirty = co_await on_connection(pool, read_dirty);
  if (!dirty) co_return std::unexpected(std::move(dirty.error()));
  std::map<std::string, std::optional<std::string>> lists;
  for (auto& todo : *dirty) {
    if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
    auto known = lists.find(todo.calendar_id);
    if (known == lists.end()) {
      auto read_url = [&](db::Connection& c) -> db::DbResult<std::optional<std::string>> {
        auto stmt = c.prepare("SELECT url FROM calendars WHERE id = ?");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind_all(todo.calendar_id);
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::string>{};
        return stmt->column_optional_text(0);
      };
      auto url = co_await on_connection(pool, read_url);
      if (!url) co_return std::unexpected(std::move(url.error()));
      std::optional<std::string> list;
      // A url of "gtasks:abc" gives the list id "abc"; another scheme leaves the list empty.
      if (*url && (*url)->starts_with(kListPrefix)) list = (*url)->substr(kListPrefix.size());
      known = lists.emplace(todo.calendar_id, std::move(list)).first;
    }
    if (!known->second) {
      logging::warn(kTasksPassTarget, "[GTasks] todo {}: calendar {} is not a Google task list; not pushed", todo.uid,
                    todo.calendar_id);
      continue;
    }
    const std::string uid = todo.uid;
    const std::string row_id = todo.id;
    // A non-empty url means Google already has the task, as the pull stores the task's id there.
    // The deleted flag wins: a deleted row with a url is a "delete", not an "update".
    const std::string op = todo.deleted ? "delete" : (todo.url && !todo.url->empty() ? "update" : "create");
    auto pushed = co_await push_one_todo(pool, client, std::move(todo), *known->second);
    if (pushed) continue;
    if (tasks_auth(pushed.error())) co_return std::unexpected(std::move(pushed.error()));
    logging::warn(kTasksPassTarget, "[GTasks] push of todo {} failed ({}); it stays dirty for the next pass", uid,
                  pushed.error().display());
    unpushed.push_back({row_id, op, pushed.error().display()});
  }
  co_return GResult<void>{};
}

// Every page of lists, then their rows; none when Tasks is unusable for the account.
asio::awaitable<GResult<std::optional<std::vector<ListEntry>>>> sync_task_lists(db::pool::PoolHandle pool,
                                                                               const GoogleTasksClient& client,
                                                                               const std::string& account_id) {
  // All pages are collected before any row is touched, because the removal step further down
  // deletes what is absent from this listing; a partial one would remove calendars that still
  // exist.
  std::vector<gmail::tasks::models::GTaskList> lists;
  std::optional<std::string> page_token;
  gmail::PageGuard pages("tasklists.list");
  while (true) {
    auto read_page = [&client, page_token]() { return client.task_lists(page_token); };
    gmail::retry::RateRetry how{"GTasks", "tasklists.list", client.cancel_token()};
    auto page = co_await gmail::retry::retry_rate_limited_with(std::move(how), read_page);
    if (!page) {
      if (page.error().kind() == gmail::GmailError::Kind::not_found) {
        logging::warn(kTasksPassTarget, "[GTasks] account {}: the task list root answered 404 ({}); todo sync skipped",
                      account_id, page.error().display());
        co_return std::optional<std::vector<ListEntry>>{};
      }
      if (const auto reason = gmail::domain_unavailable_reason(page.error())) {
        logging::warn(kTasksPassTarget, "[GTasks] account {}: Google Tasks unusable ({}: {}); todo sync skipped for this "
                                        "domain only", account_id, *reason, page.error().display());
        co_return std::optional<std::vector<ListEntry>>{};
      }
      co_return std::unexpected(std::move(page.error()));
    }
    for (auto& l : page->items) lists.push_back(std::move(l));
    if (!page->next_page_token) break;
    // The guard can refuse to follow a page token, and its error then ends the listing before
    // anything is stored.
    auto followed = pages.follow(*page->next_page_token);
    if (!followed) co_return std::unexpected(std::move(followed.error()));
    page_token = std::move(page->next_page_token);
  }

  std::vector<ListEntry> entries;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    const std::string url = std::string(kListPrefix) + list.id;
    seen.insert(url);
    // The row's flags as they stood before the save below; no value at all means that the list is
    // new to this account.
    struct Existing {
      bool sync, is_default;
    };
    auto read_existing = [&](db::Connection& c) -> db::DbResult<std::optional<Existing>> {
      auto stmt = c.prepare("SELECT id, is_sync, is_default FROM calendars WHERE account_id = ? AND url = ?");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind_all(account_id, url);
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<Existing>{};
      return std::optional<Existing>{Existing{stmt->column_int(1) != 0, stmt->column_int(2) != 0}};
    };
    auto existing = co_await on_connection(pool, read_existing);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    storage::SaveCalendar folder;
    folder.account_id = account_id;
    folder.name = list.title.value_or(list.id);
    folder.url = url;
    folder.calendar_type = "todo";
    auto saved_done = co_await storage::save_calendar(pool, std::move(folder));
    auto saved = from_store(std::move(saved_done));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    // The metadata call takes a default flag, so the old one is read first and handed back; a new
    // list gets false.
    const bool was_default = *existing && (*existing)->is_default;
    auto meta_done = co_await storage::set_calendar_google_meta(pool, *saved, "owner", was_default);
    auto meta = from_store(std::move(meta_done));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    bool sync = *existing && (*existing)->sync;
    // Only a list without a row is switched on. A known list keeps its stored flag, so one that
    // was turned off is not turned on again by the next pass.
    if (!*existing) {
      auto promote_done = co_await storage::promote_calendar_sync_once(pool, *saved);
      auto promoted = from_store(std::move(promote_done));
      if (!promoted) co_return std::unexpected(std::move(promoted.error()));
      sync = true;
    }
    entries.push_back({*saved, list.id, sync});
  }
  // Safe to compare only now that `seen` holds the url of every list from the complete listing.
  auto removed_done = co_await storage::delete_calendars_absent_from_server(pool, account_id, "todo", seen);
  auto removed = from_store(std::move(removed_done));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  for (const auto& url : *removed) {
    logging::info(kTasksPassTarget, "[GTasks] account {}: task list {} is gone on the server; removed", account_id, url);
  }
  // Comes after the removal, which may have taken away the calendar that was the default.
  auto default_done = co_await storage::ensure_default_todo_calendar(pool, account_id);
  auto defaulted = from_store(std::move(default_done));
  if (!defaulted) co_return std::unexpected(std::move(defaulted.error()));
  co_return std::optional<std::vector<ListEntry>>{std::move(entries)};
}

// The client is taken by value, so it lives in this coroutine's frame for as long as the steps
// below refer to it.
asio::awaitable<GResult<TasksCounts>> sync_all_with_client(GoogleTasksClient client, db::pool::PoolHandle pool,
                                                           std::string account_id, rt::CancellationToken cancel) {
  std::vector<google_sync::UnpushedRow> unpushed;
  auto pushed = co_await push_dirty_todos(pool, client, account_id, cancel, unpushed);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  auto listed = co_await sync_task_lists(pool, client, account_id);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // Tasks is unusable for the account, which is not a failure: the counts are zero, but the rows
  // that could not be pushed are still handed on.
  if (!*listed) co_return TasksCounts{0, 0, std::move(unpushed)};
  const auto& entries = **listed;

  // Finds uids with live rows in more than one calendar. A uid in calendars A and B counts 2 and
  // is found; two rows in A alone count 1 and are not.
  auto duplicates_q = [&](db::Connection& c) {
    return db::query_texts(c,
                           "SELECT uid FROM todos WHERE account_id = ? AND deleted = 0 GROUP BY uid HAVING "
                           "COUNT(DISTINCT calendar_id) > 1",
                           account_id);
  };
  auto duplicates = co_await on_connection(pool, duplicates_q);
  if (!duplicates) co_return std::unexpected(std::move(duplicates.error()));
  if (!duplicates->empty()) {
    logging::warn(kTasksPassTarget, "[GTasks] account {}: {} tasks sit in two lists; every cursor cleared for a full "
                                    "listing", account_id, duplicates->size());
    // Without a cursor the pull asks for a list's tasks with no time limit, and each one not
    // marked deleted passes through the membership step, which a pull of recent changes might not
    // reach. Every list is cleared because the query does not tell which of them holds the task.
    for (const auto& entry : entries) {
      auto cleared = co_await storage::update_calendar_sync_token(pool, entry.calendar_id, std::nullopt);
      // Not fatal: while the duplicate remains, the next pass finds it and tries the clearing
      // again.
      if (!cleared) {
        logging::warn(kTasksPassTarget, "[GTasks] cursor of calendar {} not cleared ({}); retried next tick",
                      entry.calendar_id, cleared.error());
      }
    }
  }

  TasksCounts counts;
  // Counts the lists found, including those whose sync is off.
  counts.lists = entries.size();
  counts.unpushed = std::move(unpushed);
  // A list that could not be read leaves the others to be pulled, and the pass to fail with it.
  std::optional<gmail::GmailError> failed_pull;
  for (const auto& entry : entries) {
    if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error());
    if (!entry.sync) {
      logging::debug(kTasksPassTarget, "[GTasks] list {} has is_sync 0; not synced", entry.list_id);
      continue;
    }
    auto pulled = co_await sync_tasks(pool, client, account_id, entry.calendar_id, entry.list_id, cancel);
    if (pulled) {
      counts.todos += static_cast<std::uint64_t>(*pulled);
      continue;
    }
    const auto& e = pulled.error();
    // Neither case can get better with the next list, so the loop ends instead of noting the
    // error.
    if (tasks_auth(e) || e.kind() == gmail::GmailError::Kind::cancelled) co_return std::unexpected(e);
    logging::warn(kTasksPassTarget, "[GTasks] sync of list {} failed ({}); the pass goes on", entry.list_id,
                  e.display());
    // The first failure is the one returned; later ones are only logged.
    if (!failed_pull) failed_pull = e;
  }
  // Lists pulled before or after the failed one keep their stored rows and their new cursors.
  if (failed_pull) co_return std::unexpected(std::move(*failed_pull));
  logging::info(kTasksPassTarget, "[GTasks] account {}: todo sync done, {} lists, {} todos", account_id, counts.lists,
                counts.todos);
  co_return counts;
}

// Each call asks for the access token anew, which is how a second run picks up a renewed one. The
// cancel token goes both into the client, where the retries find it, and into the pass, which
// checks it between steps.
asio::awaitable<GResult<TasksCounts>> tasks_inner(db::pool::PoolHandle pool, std::string account_id,
                                                  rt::CancellationToken cancel, std::optional<platform::AppHandle> app) {
  auto made = co_await client(pool, account_id, std::move(app));
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto done = co_await sync_all_with_client(made->with_cancel(cancel), pool, account_id, cancel);
  co_return done;
}

}  // namespace

asio::awaitable<std::expected<GoogleTasksClient, gmail::GmailError>> client(db::pool::PoolHandle pool,
                                                                           std::string account_id,
                                                                           std::optional<platform::AppHandle> app) {
  auto token = co_await auth::oauth2::get_valid_access_token(std::move(pool), std::move(app), std::move(account_id),
                                                             gmail::auth_retry::kService);
  if (!token) co_return std::unexpected(gmail::auth_retry::map_token_error(token.error()));
  co_return GoogleTasksClient(std::move(*token));
}

// A skipped account is a success with zero counts, not an error. Otherwise the pass runs, and an
// auth error is answered by expiring the stored token and running everything once more; a second
// auth error is returned like any other failure.
asio::awaitable<std::expected<TasksCounts, std::string>> sync_all(std::string account_id,
                                                                  std::optional<platform::AppHandle> app,
                                                                  db::pool::PoolHandle pool,
                                                                  rt::CancellationToken cancel) {
  const bool gmail_account = co_await account::manager::is_gmail_account(pool, account_id);
  if (!gmail_account) {
    logging::warn(kTasksPassTarget, "[GTasks] account {} is not a Gmail account; sync skipped", account_id);
    co_return TasksCounts{};
  }
  const auto flags = co_await account::manager::get_domain_sync_flags(pool, account_id);
  if (!flags.tasks) {
    logging::debug(kTasksPassTarget, "[GTasks] account {}: todo switch off (user toggle or admin policy)", account_id);
    co_return TasksCounts{};
  }
  // The guard lives until this function returns, so both runs and the token's expiry between them
  // happen under one hold of the lock.
  auto lock = sync::locks::domain_sync_lock(account_id, "calendar");
  auto guard = co_await lock->lock();
  // The wait for the lock can be long, and the cancellation may have come during it.
  if (cancel.is_cancelled()) co_return std::unexpected(gmail::retry::cancelled_error().display());
  // The token the first run goes out with: one another task renewed meanwhile is taken as it is, not renewed again.
  auto sent = co_await auth::oauth2::stored_access_token(pool, account_id, gmail::auth_retry::kService);
  auto first = co_await tasks_inner(pool, account_id, cancel, app);
  if (first) {
    // Reported only from the run that succeeded, so a first run cut short by an auth error does
    // not announce rows that the second one tries again.
    google_sync::report_unpushed(app, "todo", first->unpushed);
    co_return *first;
  }
  if (!tasks_auth(first.error())) co_return std::unexpected(first.error().failure_text());
  // Passing the token noted before the first run lets this call tell a token that is still the
  // refused one from one renewed in the meantime.
  auto expired = co_await auth::oauth2::force_expire_unless_renewed_since(pool, account_id,
                                                                          gmail::auth_retry::kService, std::move(sent));
  if (!expired) {
    logging::warn(kTasksPassTarget, "[GTasks] account {}: expiring the token failed ({}); the retry uses the stale one",
                  account_id, expired.error().message);
  }
  auto second = co_await tasks_inner(pool, account_id, cancel, app);
  if (!second) co_return std::unexpected(second.error().failure_text());
  google_sync::report_unpushed(app, "todo", second->unpushed);
  co_return *second;
}

}  // namespace brimlet::calendar::google_tasks_sync
