#pragma once
// Suite sub accounts that take their own backend identity: the follow-up when a registration has just given one
// its own identity, and the start-up task that migrates the remaining ones and then runs the sub accounts'
// settings synchronisation once.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::auth::rework::own_identity {

asio::awaitable<void> on_identity_became_self(platform::AppHandle app, db::pool::PoolHandle pool,
                                              std::shared_ptr<platform::http::ZephHttpClient> client,
                                              std::string account_id);

// Suite sub accounts without their own identity, oldest first.
asio::awaitable<std::expected<std::vector<std::string>, error::IpcError>> migration_targets(db::pool::PoolHandle pool);
struct MigrationCounts {
  std::size_t succeeded = 0;
  std::size_t failed = 0;
};
asio::awaitable<MigrationCounts> run_migration(db::pool::PoolHandle pool,
                                               std::shared_ptr<platform::http::ZephHttpClient> client,
                                               std::vector<std::string> targets);
asio::awaitable<void> migrate_on_boot(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client);
asio::awaitable<void> sync_all_on_boot(platform::AppHandle app, db::pool::PoolHandle pool,
                                       std::shared_ptr<platform::http::ZephHttpClient> client);

// The start-up task: the boot task spawns it detached, once per process, after the sync schedules have started.
asio::awaitable<void> startup_task(platform::AppHandle app, db::pool::PoolHandle pool,
                                   std::shared_ptr<platform::http::ZephHttpClient> client);
void spawn_startup_task(platform::AppHandle app, db::pool::PoolHandle pool,
                        std::shared_ptr<platform::http::ZephHttpClient> client);

}  // namespace brimlet::auth::rework::own_identity
