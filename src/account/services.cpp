#include "account/services.h"

#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "account/sync_profile.h"
#include "app/app_state.h"
#include "logging/log.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_pool/imap_pool.h"
#include "settings/repo.h"
#include "sync/locks.h"

namespace brimlet::account::services {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::lib";
constexpr std::string_view kPhotoTarget = "brimlet_desktop_lib::remote_images::photo_cache";
}  // namespace

namespace {

// IDLE runs only for accounts allowed to sync mail; the manager itself skips Gmail accounts.
asio::awaitable<void> start_account_idle(const app::AppState& state, std::string id) {
  // Awaited into named values, never inside a condition: GCC 12 mis-compiles some co_await conditions.
  const bool enabled = co_await manager::is_mail_sync_enabled(state.pool, id);
  if (!enabled) co_return;
  const auto outcome = co_await state.idle_manager->start(state.pool, state.app_handle, id);
  (void)outcome;
}

}  // namespace

asio::awaitable<void> start_account_services(const app::AppState& state, std::string id) {
  co_await start_account_idle(state, id);
}

asio::awaitable<std::expected<void, error::IpcError>> stop_account_services(const app::AppState& state,
                                                                           std::string id) {
  // Sessions still checked out are closed when they come back; cached capabilities go with the account.
  mail::imap_pool::close_account(id);
  mail::imap_caps::forget(id);
  co_await state.idle_manager->stop(id);
  // Whatever else still runs for the account (syncs, downloads, sends) holds a clone of this token and ends.
  sync::locks::account_cancel_token(id).cancel();
  co_return std::expected<void, error::IpcError>{};
}

asio::awaitable<void> revive_after_stop_timeout(const app::AppState& state, std::string id) {
  auto main = co_await main_resolver::current_main(state.pool);
  if (!main) {
    logging::warn(kTarget, "[lib] main 계정 조회 실패 — 서비스 재개 보류 account={}: {}", id, main.error());
    co_return;
  }
  if (!*main) {
    logging::info(kTarget, "[lib] main 계정 부재 — 서비스 재개 생략 account={}", id);
    co_return;
  }
  settings::SettingsRepo repo(state.pool);
  auto pending = co_await repo.get("account:" + id, "onboardingPending");
  if (!pending) {
    logging::warn(kTarget, "[lib] onboardingPending 조회 실패 — 서비스 재개 보류 account={}: {}", id, pending.error());
    co_return;
  }
  if (pending->has_value() && **pending == nlohmann::json(true)) {
    logging::info(kTarget, "[lib] 종료 대기 초과 — 온보딩 확정 대기 계정이라 서비스 재개 생략 account={}", id);
    co_return;
  }
  logging::info(kTarget, "[lib] 종료 대기 초과 — 삭제 보류, 서비스 재개 account={}", id);
  co_await start_account_services(state, id);
}

void revive_account_runtime(const app::AppState&, const std::string& account_id) {
  // Work started from now on sees a live token; work from before keeps its cancelled clone.
  sync::locks::renew_account_cancel_token(account_id);
  mail::imap_pool::reopen_account(account_id);
  mail::imap_caps::forget(account_id);
}

asio::awaitable<void> set_mail_running(const app::AppState& state, std::string account_id, bool on) {
  if (on) {
    co_await start_account_idle(state, account_id);
  } else {
    co_await state.idle_manager->stop(account_id);
  }
}

void spawn_pim_sync(const app::AppState&, const std::string&, const std::string&) {}

asio::awaitable<void> run_initial_discovery_sync(const app::AppState&, std::string) { co_return; }

asio::awaitable<void> purge_image_caches(const app::AppState& state) {
  auto conn = co_await state.pool->acquire();
  auto deleted = conn ? db::execute(conn->get(), "DELETE FROM photo_cache")
                      : db::DbResult<std::int64_t>(std::unexpected(conn.error()));
  if (!deleted) {
    logging::warn(kPhotoTarget, "[photo-cache] purge_all 실패 (best-effort): {}", deleted.error().text());
    co_return;
  }
  if (*deleted > 0) logging::info(kPhotoTarget, "[photo-cache] purge_all: {}건 삭제", *deleted);
}

void drain_idle_sessions(const std::string& account_id) { mail::imap_pool::drain_idle_sessions(account_id); }

}  // namespace brimlet::account::services
