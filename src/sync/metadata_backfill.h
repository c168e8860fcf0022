#pragma once
// The metadata backfill of an account: older mail below the synchronised window, previews, invitation types and
// priorities, completed in the background one batch at a time for the whole process.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::sync::metadata_backfill {

// Starts the account's backfill task when its setting and state call for one. No outcome.
asio::awaitable<void> start_if_enabled(std::optional<platform::AppHandle> app, std::string account_id,
                                       db::pool::PoolHandle pool);

}  // namespace brimlet::sync::metadata_backfill
