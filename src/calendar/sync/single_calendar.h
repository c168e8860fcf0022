#pragma once
// One calendar pulled at once, outside the account's pass: after the user turns its sync on, and after a refused
// delete whose server copy won. One PROPFIND of the collection describes it (a full discovery only when that
// fails); no re-push, no stale-calendar removal, no tombstone purge and no domain lock. An unsent edit whose
// out-of-date copy it reads as another client's gives way there and then, so it tells `app` of that conflict: no
// later pass would (the row is the server's copy by then).
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "calendar/sync/collection_pull.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::sync {

asio::awaitable<std::expected<collection_pull::PullCounts, std::string>> sync_single_calendar(
    db::pool::PoolHandle pool, std::string calendar_id, std::optional<platform::AppHandle> app = std::nullopt);

}  // namespace brimlet::calendar::sync
