#include "account/onboarding.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "settings/repo.h"

namespace brimlet::account::onboarding {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth";
}

asio::awaitable<std::expected<void, error::IpcError>> mark_onboarding_pending(db::pool::PoolHandle pool,
                                                                             std::string account_id, bool existed) {
  settings::SettingsRepo repo(pool);
  const auto scope = "account:" + account_id;
  if (auto set = co_await repo.set(scope, "onboardingPending", nlohmann::json(true)); !set)
    co_return std::unexpected(set.error());
  if (!existed) {
    if (auto set = co_await repo.set(scope, "onboardingNewAccount", nlohmann::json(true)); !set)
      co_return std::unexpected(set.error());
  }
  co_return std::expected<void, error::IpcError>{};
}

asio::awaitable<bool> is_onboarding_pending(db::pool::PoolHandle pool, std::string account_id) {
  settings::SettingsRepo repo(pool);
  auto value = co_await repo.get("account:" + account_id, "onboardingPending");
  if (!value) {
    logging::warn(kTarget, "[onboarding] onboardingPending 조회 실패 account_id={}: {}", account_id, value.error());
    co_return false;
  }
  co_return value->has_value() && **value == nlohmann::json(true);
}

}  // namespace brimlet::account::onboarding
