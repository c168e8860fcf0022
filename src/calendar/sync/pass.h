#pragma once
// The account's CalDAV calendar sync pass, reached through an installable entry: the synchronisation installs
// its pass; until then every call fails with a keyed text and nothing claims to have synchronised.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

#include "db/pool.h"
#include "rt/cancellation.h"

namespace brimlet::calendar::sync {

using SyncAllFn = std::function<asio::awaitable<std::expected<void, std::string>>(
    db::pool::PoolHandle pool, std::string account_id, rt::CancellationToken cancel)>;

inline constexpr const char* kSyncPassMissing = "error.network.caldav_connect_failed: calendar sync pass not installed";

asio::awaitable<std::expected<void, std::string>> sync_all(db::pool::PoolHandle pool, std::string account_id,
                                                           rt::CancellationToken cancel);
// nullptr puts the failing default back.
void install_sync_all(SyncAllFn pass);

}  // namespace brimlet::calendar::sync
