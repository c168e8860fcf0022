#include "auth/rework/own_identity.h"

#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "auth/rework/register.h"
#include "auth/rework/seams.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::auth::rework::own_identity {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::rework::own_identity";
constexpr std::string_view kSubSyncTarget = "brimlet_desktop_lib::settings::sub_sync";

}  // namespace

asio::awaitable<void> on_identity_became_self(platform::AppHandle app, db::pool::PoolHandle pool,
                                              std::shared_ptr<platform::http::ZephHttpClient> client,
                                              std::string account_id) {
  logging::info(kTarget, "[own-identity] 신원 self 후속 작업 시작: account_id={}", account_id);
  (void)app.emit_all("db:accounts_changed", nlohmann::json{{"account_id", account_id}});
  auto follow = seams::identity_follow_ups();
  auto send_as = co_await follow->refresh_send_as(pool, client, app, account_id);
  (void)send_as;
  auto settings = co_await follow->sub_sync_run(pool, client, app, account_id);
  if (!settings) {
    logging::warn(kTarget, "[own-identity] 서브 계정 설정 동기화 실패: account_id={} error={}", account_id,
                  settings.error());
  }
  auto signatures = co_await follow->sync_signatures(pool, app, client, account_id);
  if (!signatures) {
    logging::warn(kTarget, "[own-identity] 서명 동기화 실패: account_id={} error={}", account_id, signatures.error());
  }
}

asio::awaitable<std::expected<std::vector<std::string>, error::IpcError>> migration_targets(db::pool::PoolHandle pool) {
  std::vector<std::string> ids;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto rows = db::query_texts(conn->get(), "SELECT id FROM accounts WHERE is_main = 0 AND provider = ? ORDER BY created_at ASC",
                                "quorvane");
    if (!rows) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", rows.error().text()));
    ids = std::move(*rows);
  }
  std::vector<std::string> out;
  for (auto& id : ids) {
    auto own = co_await account::main_resolver::has_own_server_identity(pool, id);
    if (!own) co_return std::unexpected(own.error());
    if (!*own) out.push_back(std::move(id));
  }
  co_return out;
}

asio::awaitable<MigrationCounts> run_migration(db::pool::PoolHandle pool,
                                               std::shared_ptr<platform::http::ZephHttpClient> client,
                                               std::vector<std::string> targets) {
  MigrationCounts counts;
  for (const auto& id : targets) {
    auto registered = co_await register_account::register_account_internal(pool, client, id);
    if (registered) {
      ++counts.succeeded;
      logging::info(kTarget, "[own-identity] 재등록 성공(신원 self): account_id={}", id);
    } else {
      ++counts.failed;
      logging::warn(kTarget, "[own-identity] 재등록 실패 — 기존 토큰 유지, 다음 시작에 재시도: account_id={} error={}", id,
                    registered.error());
    }
  }
  co_return counts;
}

asio::awaitable<void> migrate_on_boot(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client) {
  auto targets = co_await migration_targets(pool);
  if (!targets) {
    logging::warn(kTarget, "[own-identity] 재등록 대상 조회 실패 — 재등록 생략: {}", targets.error());
    co_return;
  }
  if (targets->empty()) {
    logging::debug(kTarget, "[own-identity] 재등록 대상 없음");
    co_return;
  }
  logging::info(kTarget, "[own-identity] 시작 재등록 시작: targets={}", targets->size());
  auto counts = co_await run_migration(pool, client, std::move(*targets));
  logging::info(kTarget, "[own-identity] 시작 재등록 종료: succeeded={} failed={}", counts.succeeded, counts.failed);
}

asio::awaitable<void> sync_all_on_boot(platform::AppHandle app, db::pool::PoolHandle pool,
                                       std::shared_ptr<platform::http::ZephHttpClient> client) {
  auto ids = co_await account::main_resolver::own_identity_account_ids(pool);
  if (!ids) {
    logging::warn(kSubSyncTarget, "[settings::sub_sync] 시작 동기화 대상 조회 실패 — 건너뜀: {}", ids.error());
    co_return;
  }
  auto follow = seams::identity_follow_ups();
  for (const auto& id : *ids) {
    auto target = co_await follow->sub_sync_is_target(pool, id);
    if (!target || !*target) continue;
    auto ran = co_await follow->sub_sync_run(pool, client, app, id);
    if (!ran) {
      logging::warn(kSubSyncTarget, "[settings::sub_sync] 시작 동기화 실패: account_id={} error={}", id, ran.error());
    }
  }
}

asio::awaitable<void> startup_task(platform::AppHandle app, db::pool::PoolHandle pool,
                                   std::shared_ptr<platform::http::ZephHttpClient> client) {
  co_await migrate_on_boot(pool, client);
  co_await sync_all_on_boot(app, pool, client);
}

void spawn_startup_task(platform::AppHandle app, db::pool::PoolHandle pool,
                        std::shared_ptr<platform::http::ZephHttpClient> client) {
  rt::spawn_detached(startup_task(std::move(app), std::move(pool), std::move(client)), "own-identity start-up");
}

}  // namespace brimlet::auth::rework::own_identity
