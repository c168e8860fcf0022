#pragma once
// The pushes of items whose folder the server no longer has: nothing is sent there (a server might take a write
// into a removed collection as a new one); the item is held back, shown as not on the server, and the page told.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::sync {

// Whether the push of this item stops here. `key` is the todo's id or the event series' uid; a failed read of the
// folder lets the push go ahead (the server answers for itself then).
asio::awaitable<bool> hold_push_of_removed_collection(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                      std::string_view kind, std::string calendar_id, std::string key);

}  // namespace brimlet::calendar::sync
