#include "account/services.h"

namespace brimlet::account::services {

asio::awaitable<void> start_account_services(const app::AppState&, std::string) { co_return; }

asio::awaitable<std::expected<void, error::IpcError>> stop_account_services(const app::AppState&, std::string) {
  co_return std::expected<void, error::IpcError>{};
}

void revive_account_runtime(const app::AppState&, const std::string&) {}

asio::awaitable<void> set_mail_running(const app::AppState&, std::string, bool) { co_return; }

void spawn_pim_sync(const app::AppState&, const std::string&, const std::string&) {}

void drain_idle_sessions(const std::string&) {}

}  // namespace brimlet::account::services
