#pragma once
// The first pass after an account is added or rebuilt: its folder tree, calendars and address books are listed
// and stored without fetching a message, event or contact, so that the web UI can show the account's structure
// before the first full round. Stage failures are logged and never stop the next stage.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::sync::discovery {

asio::awaitable<void> run_initial_discovery_sync(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                 std::string account_id);

}  // namespace brimlet::sync::discovery
