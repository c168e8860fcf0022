#include "account/sweep.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "account/manager.h"
#include "account/services.h"
#include "app/app_state.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "settings/repo.h"
#include "photo_cache/purge.h"

namespace brimlet::account::sweep {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::account";
}

asio::awaitable<std::expected<std::vector<std::string>, error::IpcError>> find_incomplete_onboarding_accounts(
    const app::AppState& state, std::optional<std::string> created_before) {
  std::vector<std::string> ids;
  {
    auto conn = co_await state.pool->acquire();
    if (!conn)
      co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    // An account added since the cutoff is one whose onboarding is still going on, not one an earlier run left.
    auto listed = db::query_texts(conn->get(),
                                  "SELECT id FROM accounts WHERE is_main = 0 AND (?1 IS NULL OR "
                                  "julianday(created_at) < julianday(?1))",
                                  created_before);
    if (!listed)
      co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", listed.error().text()));
    ids = std::move(*listed);
  }
  settings::SettingsRepo repo(state.pool);
  std::vector<std::string> candidates;
  for (const auto& id : ids) {
    const auto scope = "account:" + id;
    auto pending = co_await repo.get(scope, "onboardingPending");
    if (!pending) {
      logging::warn(kTarget, "[onboarding/sweep] 표식 조회 실패 — 정리 대상에서 제외 account_id={}: {}", id, pending.error());
      continue;
    }
    if (!pending->has_value() || **pending != nlohmann::json(true)) continue;
    auto fresh = co_await repo.get(scope, "onboardingNewAccount");
    if (!fresh) {
      logging::warn(kTarget, "[onboarding/sweep] onboardingNewAccount 조회 실패 — 정리 대상에서 제외 account_id={}: {}", id,
                    fresh.error());
      continue;
    }
    if (!fresh->has_value() || **fresh != nlohmann::json(true)) continue;
    candidates.push_back(id);
  }
  co_return candidates;
}

asio::awaitable<std::expected<std::vector<std::string>, error::IpcError>> sweep_incomplete_onboarding_internal(
    const app::AppState& state, std::optional<std::string> created_before) {
  auto candidates = co_await find_incomplete_onboarding_accounts(state, std::move(created_before));
  if (!candidates) co_return std::unexpected(candidates.error());
  std::vector<std::string> deleted;
  if (candidates->empty()) {
    logging::debug(kTarget, "[onboarding/sweep] 정리 대상 없음 (미완료 서브 계정 0건)");
    co_return deleted;
  }
  logging::info(kTarget, "[onboarding/sweep] 미완료 서브 계정 {}건 정리 시작: {}", candidates->size(), *candidates);
  for (const auto& id : *candidates) {
    if (auto stopped = co_await services::stop_account_services(state, id); !stopped) {
      logging::warn(kTarget, "[onboarding/sweep] 삭제 보류 (PIM 종료 대기 초과, 다음 진입에서 재시도) account_id={}: {}", id,
                    stopped.error());
      continue;
    }
    if (auto removed = co_await manager::delete_account(state.pool, id); !removed) {
      logging::warn(kTarget, "[onboarding/sweep] 삭제 실패 (표식이 남아 다음 진입에서 재시도) account_id={}: {}", id,
                    removed.error());
      continue;
    }
    logging::info(kTarget, "[onboarding/sweep] 삭제 완료 account_id={}", id);
    deleted.push_back(id);
  }
  if (!deleted.empty()) {
    co_await photo_cache::service::purge_all_caches(state.pool, *state.photo_mem_cache);
    platform::emit_scoped_on_handle_with(state.app_handle, "accounts", std::nullopt, nlohmann::json(nullptr));
  }
  co_return deleted;
}

}  // namespace brimlet::account::sweep
