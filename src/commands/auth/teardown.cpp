#include "commands/auth/teardown.h"

#include <optional>

#include "account/manager.h"
#include "account/services.h"
#include "app/app_state.h"
#include "auth/oauth2/token_store.h"
#include "logging/log.h"
#include "subscription/manager.h"

namespace brimlet::commands::auth {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth";

}  // namespace

asio::awaitable<std::expected<void, TeardownFailure>> teardown_all_accounts(const app::AppState& state) {
  auto listed = co_await account::manager::list_accounts(state.pool);
  if (!listed) co_return std::unexpected(TeardownFailure{listed.error(), {}});
  std::vector<std::string> ids;
  for (const auto& a : *listed) ids.push_back(a.id);

  std::optional<error::IpcError> first;
  std::vector<std::string> failed;
  for (const auto& id : ids) {
    auto stopped = co_await account::services::stop_account_services(state, id);
    if (stopped) continue;
    logging::warn(kTarget, "[auth] 계정 정지 대기 시간 초과 — 삭제 보류 account_id={}: {}", id, stopped.error());
    failed.push_back(id);
    if (!first) first = stopped.error();
  }
  if (first) {
    for (const auto& id : ids) co_await account::services::revive_after_stop_timeout(state, id);
    co_return std::unexpected(TeardownFailure{*first, ids});
  }

  // The feed timers stop with the accounts; they come back at the next start or with the next subscription.
  if (state.subscriptions) {
    co_await subscription::timer::clear_all_timers(state.subscriptions->timers());
  }

  for (const auto& id : ids) {
    // The refresh lock of the account's tokens goes with its rows; the rows also go by the foreign key.
    std::expected<void, error::IpcError> deleted = co_await brimlet::auth::oauth2::revoke_oauth_token(state.pool, id);
    if (deleted) {
      auto removed = co_await account::manager::delete_account(state.pool, id);
      deleted = std::move(removed);
    }
    if (deleted) continue;
    logging::warn(kTarget, "[auth] 계정 삭제 실패 — 나머지는 계속 account_id={}: {}", id, deleted.error());
    failed.push_back(id);
    if (!first) first = deleted.error();
  }
  if (first) co_return std::unexpected(TeardownFailure{*first, failed});
  co_return std::expected<void, TeardownFailure>{};
}

}  // namespace brimlet::commands::auth
