/*
 * Turns a change in the store's ability to take writes into one sync status event per account, and
 * gets the metadata backfill going again once space is back. install registers a listener that
 * only spawns on_change, detached; on_change reads the account ids, emits a status for each and,
 * on recovery, asks for that account's backfill before it goes on to the next.
 */
#include "sync/storage_watch.h"

#include <string>
#include <vector>

#include "db/sqlite.h"
#include "db/write_health.h"
#include "logging/log.h"
#include "rt/task.h"
#include "sync/metadata_backfill.h"

namespace brimlet::sync::storage_watch {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::storage_watch";

// A failed acquire or query gives an empty list, so on_change then announces nothing and resumes
// no backfill.
asio::awaitable<std::vector<std::string>> account_ids(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::vector<std::string>{};
  auto ids = db::query_texts(conn->get(), "SELECT id FROM accounts ORDER BY id");
  if (!ids) {
    logging::warn(kTarget, "[StorageWatch] 계정 목록 조회 실패: {}", ids.error().text());
    co_return std::vector<std::string>{};
  }
  co_return std::move(*ids);
}

}  // namespace

asio::awaitable<void> on_change(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                                std::shared_ptr<scheduler::SyncScheduler> scheduler, bool full) {
  auto ids = co_await account_ids(pool);
  for (const auto& id : ids) {
    // Idle without a time goes out when there is no scheduler or it has no status for the account.
    scheduler::SyncStatusKind status = scheduler::SyncStatusKind::Idle;
    std::optional<std::string> last_synced;
    if (scheduler) {
      auto schedule = co_await scheduler->get_status(id);
      if (schedule) {
        last_synced = schedule->last_synced;
        if (schedule->running) status = scheduler::SyncStatusKind::Syncing;
      }
    }
    // A store that is full again by now reports itself through with_store_health.
    scheduler::emit_sync_status(app, id, status, std::move(last_synced), std::nullopt);
    if (!full) co_await metadata_backfill::start_if_enabled(app, id, pool);
  }
  logging::info(kTarget, "[StorageWatch] 저장 공간 {} — 계정 {}개 상태 알림{}", full ? "부족" : "회복", ids.size(),
                full ? "" : ", metadata backfill 재개");
}

void install(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
             std::shared_ptr<scheduler::SyncScheduler> scheduler) {
  // The lambda keeps its own copies, and on_change takes its parameters by value, so a spawned run
  // does not depend on the lambda.
  db::write_health::listen([app, pool, scheduler](bool full) {
    rt::spawn_detached(on_change(app, pool, scheduler, full), "storage watch");
  });
}

}  // namespace brimlet::sync::storage_watch
