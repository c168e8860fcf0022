#include "account/services.h"

namespace brimlet::account::services {

asio::awaitable<void> start_account_services(const app::AppState&, std::string) { co_return; }

asio::awaitable<std::expected<void, error::IpcError>> stop_account_services(const app::AppState&, std::string) {
  co_return std::expected<void, error::IpcError>{};
}

void drain_idle_sessions(const std::string&) {}

}  // namespace brimlet::account::services
