#pragma once
// A sub account's own provisioning configuration, fetched and stored when none is stored for its address; every
// failure is logged and passed over. Installed as the backend registration's ensure step.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::commands::auth {

asio::awaitable<void> ensure_sub_appconfig_core(db::pool::PoolHandle pool,
                                                std::shared_ptr<platform::http::ZephHttpClient> client,
                                                std::optional<platform::AppHandle> app, std::string account_id,
                                                std::string email);
void install_sub_appconfig();

}  // namespace brimlet::commands::auth
