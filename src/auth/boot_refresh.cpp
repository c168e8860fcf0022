/*
 * Refreshes the stored provisioning of each account at start-up. The outer step spawns the whole
 * refresh as a task of its own and stops waiting for it after a limit. The refresh first lists the
 * accounts, then takes them one by one through fetch and guarded save. A failure for one account
 * is logged and the next one still gets its turn.
 */
#include "auth/boot_refresh.h"

#include "appconfig/storage.h"
#include "auth/api_client.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::auth::boot {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::boot";
}

asio::awaitable<std::expected<void, error::IpcError>> refresh_one(db::pool::PoolHandle pool,
                                                                  std::shared_ptr<platform::http::ZephHttpClient> client,
                                                                  std::string email, appconfig::storage::SaveGuard guard) {
  // Nothing is saved unless the fetch succeeded, so a failed fetch leaves the stored configuration
  // as it was.
  auto document = co_await api_client::app_config_raw(client, email);
  if (!document) co_return std::unexpected(std::move(document.error()));
  auto saved = co_await appconfig::storage::save_response_guarded(std::move(guard), pool, email, std::move(*document));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::expected<void, error::IpcError>{};
}

asio::awaitable<void> refresh_all_provisioning(db::pool::PoolHandle pool,
                                               std::shared_ptr<platform::http::ZephHttpClient> client) {
  // The rows are copied out so that the statement and the connection, which live only in the block
  // below, are gone before the network calls start and are not held through them.
  std::vector<std::pair<std::string, std::string>> accounts;
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kTarget, "[appconfig] 시작 갱신: 계정 조회 실패: {}", conn.error().text());
      co_return;
    }
    auto stmt = conn->get().prepare("SELECT id, email FROM accounts ORDER BY is_main DESC, created_at ASC");
    if (!stmt) co_return;
    while (true) {
      auto row = stmt->step();
      // A failed step and the end of the rows both stop the reading; the accounts read up to then
      // are still refreshed.
      if (!row || !*row) break;
      accounts.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
  }
  for (const auto& [id, email] : accounts) {
    // Stored only while the account still exists with this address: an account removed meanwhile keeps nothing.
    appconfig::storage::SaveGuard guard = appconfig::storage::SubAccount{id};
    auto refreshed = co_await refresh_one(pool, client, email, std::move(guard));
    if (!refreshed) {
      logging::warn(kTarget, "[appconfig] 시작 갱신 실패 — 저장된 설정 사용: account_id={} error={}", id,
                    refreshed.error().message);
    }
  }
}

asio::awaitable<void> refresh_provisioning_on_boot(db::pool::PoolHandle pool,
                                                   std::shared_ptr<platform::http::ZephHttpClient> client,
                                                   rt::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  auto task = rt::spawn(executor, refresh_all_provisioning(std::move(pool), std::move(client)));
  auto joined = co_await task.join_for(kProvisioningWait, clock);
  if (!joined) logging::info(kTarget, "[appconfig] 시작 갱신 3s 초과 — 저장된 설정으로 계속");
}

}  // namespace brimlet::auth::boot
