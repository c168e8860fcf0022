#pragma once
// One network-address check for the main account against the backend.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "ip_block/models.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::ip_block::service {

struct Target {
  std::optional<std::string> account_id;  // none: the check does not apply
  std::string reason;
};
asio::awaitable<std::expected<Target, error::IpcError>> resolve_target(db::pool::PoolHandle pool);

struct Checked {
  models::IpCheckResponse response;
  int status = 0;
};
// None: the check does not apply (no main account, a Gmail main account, no backend token). A token renewed on
// the way is announced to the windows through `app` ("auth:rework_restored").
asio::awaitable<std::expected<std::optional<Checked>, error::IpcError>> check_ip_allowed(
    db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
    std::optional<platform::AppHandle> app);

asio::awaitable<models::IpBlockVerdict> run_check(db::pool::PoolHandle pool,
                                                  std::shared_ptr<platform::http::ZephHttpClient> client,
                                                  std::optional<platform::AppHandle> app);

}  // namespace brimlet::ip_block::service
