#include "commands/auth/sub_appconfig.h"

#include <nlohmann/json.hpp>

#include "appconfig/storage.h"
#include "auth/api_client.h"
#include "auth/rework/seams.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands::auth {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth";

asio::awaitable<bool> stored_for(db::pool::PoolHandle pool, const std::string& email) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto exists = db::query_int(conn->get(), "SELECT EXISTS (SELECT 1 FROM app_configs WHERE email = ? COLLATE NOCASE)", email);
  co_return exists && exists->value_or(0) != 0;
}

class Installed final : public brimlet::auth::rework::seams::SubAppconfig {
 public:
  asio::awaitable<void> ensure_sub_appconfig_core(db::pool::PoolHandle pool,
                                                  std::shared_ptr<platform::http::ZephHttpClient> client,
                                                  std::string account_id, std::string email,
                                                  std::optional<platform::AppHandle> app) override {
    co_await auth::ensure_sub_appconfig_core(std::move(pool), std::move(client), std::move(app), std::move(account_id),
                                             std::move(email));
  }
};

}  // namespace

asio::awaitable<void> ensure_sub_appconfig_core(db::pool::PoolHandle pool,
                                                std::shared_ptr<platform::http::ZephHttpClient> client,
                                                std::optional<platform::AppHandle> app, std::string account_id,
                                                std::string email) {
  const bool present = co_await stored_for(pool, email);
  if (present) co_return;
  auto fetched = co_await brimlet::auth::api_client::app_config_raw(std::move(client), email);
  if (!fetched) {
    logging::warn(kTarget, "[appconfig] 서브 계정 프로비저닝 조회 실패 email={}: {}", email, fetched.error());
    co_return;
  }
  appconfig::storage::SaveGuard guard = appconfig::storage::SubAccount{account_id};
  auto saved = co_await appconfig::storage::save_response_guarded(std::move(guard), pool, email, std::move(*fetched));
  if (!saved) {
    logging::warn(kTarget, "[appconfig] 서브 계정 프로비저닝 저장 실패 email={}: {}", email, saved.error());
    co_return;
  }
  if (!*saved) {
    logging::info(kTarget, "[appconfig] 서브 계정 프로비저닝 저장 생략 (계정 삭제됨 또는 빈 응답) account_id={} email={}",
                  account_id, email);
    co_return;
  }
  logging::info(kTarget, "[appconfig] 서브 계정 프로비저닝 확보 email={}", email);
  if (app) platform::emit_scoped_on_handle_with(*app, "accounts", std::nullopt, nlohmann::json(nullptr));
}

void install_sub_appconfig() {
  brimlet::auth::rework::seams::install_sub_appconfig(std::make_shared<Installed>());
}

}  // namespace brimlet::commands::auth
