#pragma once
// What the boot task runs of the backend session and the organisation's configuration: the re-fetch of every
// account's provisioning configuration (the boot task waits for it at most 3 s and then goes on with the stored
// ones, while the fetch finishes in the background), and the own-identity start-up task
// (auth/rework/own_identity.h, spawn_startup_task).
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>

#include "appconfig/storage.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "rt/clock.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::auth::boot {

inline constexpr std::chrono::seconds kProvisioningWait{3};

// Fetches one address's configuration from the backend and stores it under `guard`; the boot task's provisioning
// step and the refresh below both go through it.
asio::awaitable<std::expected<void, error::IpcError>> refresh_one(db::pool::PoolHandle pool,
                                                                  std::shared_ptr<platform::http::ZephHttpClient> client,
                                                                  std::string email, appconfig::storage::SaveGuard guard);

// Fetches and stores each account's configuration, one account after another; failures are logged.
asio::awaitable<void> refresh_all_provisioning(db::pool::PoolHandle pool,
                                               std::shared_ptr<platform::http::ZephHttpClient> client);
// The boot task's step: starts the refresh and waits for it at most kProvisioningWait.
asio::awaitable<void> refresh_provisioning_on_boot(db::pool::PoolHandle pool,
                                                   std::shared_ptr<platform::http::ZephHttpClient> client,
                                                   rt::Clock& clock = rt::system_clock());

}  // namespace brimlet::auth::boot
