#pragma once
// A folder the server no longer lists that still holds items which never reached it. The folder stays for them,
// marked removed: no default and no new items, and only those items are shown (what the server deleted with it
// goes). Each may be edited (kept here), moved out (created in the target) or deleted (dropped here); the folder
// goes with its last one.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::calendar::storage {

// One item kept for the user: what its push was (a create of an item the server never held, or an update) and the
// status with which the server refused it for good (0 when none did).
struct UnsentItem {
  std::string id;
  std::string_view kind;  // "event" or "todo"
  std::string_view op;    // "create" or "update"
  std::int64_t status = 0;
};

// Marks the folder removed from the server, drops every row of it but the unsent ones (and the rows of their
// series), and holds those back from pushes. Its unsent items when this marked it; none when it was marked before.
asio::awaitable<StoreResult<std::vector<UnsentItem>>> mark_calendar_removed(db::pool::PoolHandle pool,
                                                                           std::string calendar_id);

asio::awaitable<StoreResult<bool>> is_removed_calendar(db::pool::PoolHandle pool, std::string calendar_id);

// A push of an item of such a folder is not sent: the item's rows are held back again and the item answered.
// None when the folder is on the server (or gone): the push goes ahead. `key` is the todo's id, or the event
// series' uid.
asio::awaitable<StoreResult<std::optional<UnsentItem>>> hold_if_calendar_removed(db::pool::PoolHandle pool,
                                                                                std::string_view kind,
                                                                                std::string calendar_id,
                                                                                std::string key);

// Drops the item here (nothing of it is on the server); the folder goes when it held its last unsent item.
// Whether the folder went.
asio::awaitable<StoreResult<bool>> drop_item_of_removed_calendar(db::pool::PoolHandle pool, std::string_view kind,
                                                                std::string calendar_id, std::string key);

// The folder goes once it holds no unsent item. Whether it went.
asio::awaitable<StoreResult<bool>> drop_removed_calendar_if_empty(db::pool::PoolHandle pool, std::string calendar_id);

}  // namespace brimlet::calendar::storage
