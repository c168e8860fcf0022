/*
 * Keeps the stored chart tied to the current main account. Listing and refreshing both resolve
 * that account, compare it with the one in the sync row, purge when they differ, then synchronise,
 * and only afterwards copy the avatar URLs and announce the change. Listing takes a shorter path
 * when the row matches: it answers from the store and leaves the refresh to a detached task. The
 * single-user lookup and the avatar copy read the stored chart without fetching. Errors from the
 * resolver, the store or the synchronisation end a command, whereas a failed avatar copy after a
 * synchronisation does not.
 */
#include "orgchart/commands.h"

#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "account/manager.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "orgchart/storage.h"
#include "photo_cache/purge.h"
#include "platform/change_events.h"
#include "rt/task.h"

namespace brimlet::orgchart::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::orgchart::commands";

std::string commands_quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

std::string commands_debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + commands_quoted(*v) + ")" : std::string("None");
}

// The store belonged to another account: empty it, and the photos that showed its people.
asio::awaitable<Result<void>> purge_for_new_main(const OrgChartDeps& deps) {
  // The store goes first: if this fails, the photo caches stay as they are and no event is sent.
  auto purged = co_await storage::purge_all_including_sync(deps.client.pool);
  if (!purged) co_return std::unexpected(purged.error());
  // Awaited before the two events go out, so a listener that reads again on either of them does so
  // after both purges.
  co_await photo_cache::service::purge_all_caches(deps.client.pool, *deps.photos);
  (void)deps.app.emit_all("db:orgchart_reset", nullptr);
  platform::emit_scoped_on_handle_with(deps.app, "orgchart", std::nullopt, nlohmann::ordered_json());
  co_return Result<void>{};
}

// Must follow a successful perform_sync, because the avatar copy reads the chart just stored. The
// "accounts" event depends on a changed URL; the "orgchart" event is sent even when the copy
// fails.
asio::awaitable<void> after_sync(const OrgChartDeps& deps) {
  auto avatars = co_await sync_accounts_avatar_url(deps.client.pool);
  if (avatars && *avatars) platform::emit_scoped_on_handle_with(deps.app, "accounts", std::nullopt, nlohmann::ordered_json());
  platform::emit_scoped_on_handle_with(deps.app, "orgchart", std::nullopt, nlohmann::ordered_json());
}

}  // namespace

// Success with an empty optional is not an error: it means no main account or no snapshot. A
// matching sync row answers from the store, no row synchronises without a purge, and a row of
// another account purges first.
asio::awaitable<Result<std::optional<models::OrgChartSnapshot>>> list_org_chart(OrgChartDeps deps) {
  using R = Result<std::optional<models::OrgChartSnapshot>>;
  auto pool = deps.client.pool;
  auto main = co_await account::main_resolver::current_main(pool);
  if (!main) co_return std::unexpected(main.error());
  if (!*main) co_return R(std::optional<models::OrgChartSnapshot>{});
  const std::string main_id = **main;
  // The row names the account the store was filled for, and is compared before the snapshot is
  // read, so a chart of the previous main account is not handed out.
  auto row = co_await storage::read_sync(pool);
  if (!row) co_return std::unexpected(row.error());
  if (*row && (*row)->account_id == main_id) {
    auto snapshot = co_await storage::read_snapshot(pool);
    if (!snapshot) co_return std::unexpected(snapshot.error());
    // The task outlives this call, so it gets its own copies of deps and main_id. A failed
    // snapshot read returns above and starts no refresh.
    rt::spawn_detached(background_refresh(deps, main_id), "orgchart background refresh");
    co_return std::move(*snapshot);
  }
  if (*row) {
    auto purged = co_await purge_for_new_main(deps);
    if (!purged) co_return std::unexpected(purged.error());
    logging::info(kTarget, "[orgchart] main account 교체 감지 → purge + reset emit");
  }
  // Not forced, so the single-flight check applies here.
  auto synced = co_await perform_sync(deps, main_id, false);
  if (!synced) co_return std::unexpected(synced.error());
  co_await after_sync(deps);
  // perform_sync reports only success or failure, so the chart has to be read back from the store.
  auto snapshot = co_await storage::read_snapshot(pool);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  co_return std::move(*snapshot);
}

// Differs from listing in three ways: a missing main account is an error, the synchronisation is
// forced, and no chart is returned, only the events tell the UI to read again.
asio::awaitable<Result<void>> refresh_org_chart(OrgChartDeps deps) {
  auto pool = deps.client.pool;
  auto main = co_await account::main_resolver::current_main(pool);
  if (!main) co_return std::unexpected(main.error());
  if (!*main) co_return std::unexpected(error::IpcError::not_found("error.orgchart.no_main_account"));
  const std::string main_id = **main;
  auto row = co_await storage::read_sync(pool);
  if (!row) co_return std::unexpected(row.error());
  // A store without a sync row needs no purge; only a row naming another account leads to one.
  if (*row && (*row)->account_id != main_id) {
    auto purged = co_await purge_for_new_main(deps);
    if (!purged) co_return std::unexpected(purged.error());
  }
  auto synced = co_await perform_sync(deps, main_id, true);
  if (!synced) co_return std::unexpected(synced.error());
  co_await after_sync(deps);
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<models::OrgChartUser>>> get_org_chart_user(db::pool::PoolHandle pool,
                                                                                std::string email) {
  using R = Result<std::optional<models::OrgChartUser>>;
  logging::trace(kTarget, "[profile-photo][IPC get_org_chart_user] email={}", commands_quoted(email));
  auto main = co_await account::main_resolver::current_main(pool);
  if (!main) co_return std::unexpected(main.error());
  // Checked before the store is asked, so rows still present without a main account are not
  // returned.
  if (!*main) {
    logging::trace(kTarget, "[profile-photo][IPC get_org_chart_user] no main account → None (조직도 싱글톤 규약)");
    co_return R(std::optional<models::OrgChartUser>{});
  }
  auto user = co_await storage::find_user_by_email(pool, email);
  if (!user) co_return std::unexpected(user.error());
  if (!*user) {
    logging::trace(kTarget, "[profile-photo][IPC get_org_chart_user] → None");
  } else {
    logging::trace(kTarget, "[profile-photo][IPC get_org_chart_user] → Some(id={}, account={}, photo={})", (*user)->id,
                   commands_quoted((*user)->account), commands_debug_opt((*user)->profile_photo_url));
  }
  co_return std::move(*user);
}

// Stops at the first error, and accounts handled before it keep their new URL: a failure on the
// third of five leaves the first two updated.
asio::awaitable<Result<bool>> sync_accounts_avatar_url(db::pool::PoolHandle pool) {
  std::vector<std::pair<std::string, std::string>> accounts;
  {
    // The inner block releases the connection and its statement before the loop below, where
    // find_user_by_email acquires a connection of its own; otherwise one call would hold two from
    // the pool.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto stmt = conn->get().prepare("SELECT id, email FROM accounts WHERE provider != 'gmail'");
    if (!stmt) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
    while (true) {
      auto row = stmt->step();
      // A step has three outcomes: an error, false at the end of the rows, or true with a row to
      // read.
      if (!row) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", row.error().text()));
      if (!*row) break;
      accounts.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
  }
  bool changed = false;
  for (auto& [id, email] : accounts) {
    auto user = co_await storage::find_user_by_email(pool, email);
    if (!user) co_return std::unexpected(user.error());
    // Stays empty both when the chart has no such user and when the user has no photo, and the
    // empty value is passed on to clear the avatar.
    std::optional<std::string> url;
    if (*user) url = (*user)->profile_photo_url;
    auto set = co_await account::manager::set_avatar_url(pool, id, url);
    if (!set) co_return std::unexpected(set.error());
    // True only when set_avatar_url reports a change, so a run that alters nothing returns false
    // and causes no "accounts" event.
    if (*set) {
      logging::info(kTarget, "[profile-photo][accounts] avatar_url 갱신: account_id={}, email={}, url={}", id, email,
                    commands_debug_opt(url));
      changed = true;
    }
  }
  co_return changed;
}

}  // namespace brimlet::orgchart::commands
