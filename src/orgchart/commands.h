#pragma once
// The organisation chart's commands and the synchronisation behind them: answered from the store at once when it
// belongs to the main account (refreshed behind with the stored ETag), synchronised first otherwise, one
// synchronisation at a time, purged with the photo caches when the main account changes.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orgchart/client.h"
#include "orgchart/models.h"
#include "photo_cache/mem.h"
#include "platform/app_handle.h"
#include "rt/mutex.h"

namespace brimlet::orgchart::commands {

template <typename T>
using Result = std::expected<T, error::IpcError>;

namespace sync_lock {
// Lets one organisation-chart synchronisation run at a time; guards no data of its own.
rt::Mutex& SYNC_LOCK();
}  // namespace sync_lock

struct OrgChartDeps {
  client::ClientContext client;  // its pool, app handle and backend client serve every step
  platform::AppHandle app;
  std::shared_ptr<photo_cache::mem::PhotoMemCache> photos;
};

// Fetch in full, store, write the sync row; force skips the single-flight check.
asio::awaitable<Result<void>> perform_sync(OrgChartDeps deps, std::string account_id, bool force);

// The stored snapshot (null without a main account or a snapshot).
asio::awaitable<Result<std::optional<models::OrgChartSnapshot>>> list_org_chart(OrgChartDeps deps);
asio::awaitable<Result<void>> refresh_org_chart(OrgChartDeps deps);
// The conditional refresh `list_org_chart` starts behind its answer; gives up when a synchronisation runs.
asio::awaitable<void> background_refresh(OrgChartDeps deps, std::string account_id);

asio::awaitable<Result<std::optional<models::OrgChartUser>>> get_org_chart_user(db::pool::PoolHandle pool,
                                                                                std::string email);
// Every non-Gmail account's avatar URL set from its chart entry (cleared without one); true when any changed.
asio::awaitable<Result<bool>> sync_accounts_avatar_url(db::pool::PoolHandle pool);

}  // namespace brimlet::orgchart::commands
