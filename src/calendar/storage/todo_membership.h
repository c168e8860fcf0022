#pragma once
// A task the server moved from one of the account's lists to another: the row it had elsewhere follows it (same
// local id), or, when the list already holds it, the clean copies elsewhere go and dirty ones wait for their push.
#include <asio/awaitable.hpp>

#include <string>

#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::calendar::storage {

asio::awaitable<StoreResult<void>> reconcile_todo_membership(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string uid, std::string calendar_id);

}  // namespace brimlet::calendar::storage
