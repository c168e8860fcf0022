#pragma once
// A resource that holds several UIDs is stored as one part per UID (each row keeps its own); a write of one UID
// must carry the others too, or the server would lose them.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::calendar::storage {

// The text to PUT at `url` for a change of `uid`: `own` with the stored parts of every other live UID of the
// calendar at the same address added, or `own` unchanged when no other UID shares it.
asio::awaitable<StoreResult<std::string>> resource_text_for_put(db::pool::PoolHandle pool, std::string calendar_id,
                                                                 std::string url, std::string uid, std::string own);

// What stays at `url` once `uid` is gone: the stored parts of the calendar's other live UIDs there, put together;
// none when no other UID shares the address (the resource itself is then deleted).
asio::awaitable<StoreResult<std::optional<std::string>>> resource_text_without(db::pool::PoolHandle pool,
                                                                               std::string calendar_id, std::string url,
                                                                               std::string uid);

// After a write of the resource at `url` for `uid`, the other UIDs' rows there name its new version: clean rows as
// their ETag, rows with an unsent edit as the version that edit now goes over (their next PUT carries every part).
// Without it their next write or delete would be refused as made over a version the server no longer has.
asio::awaitable<StoreResult<void>> share_resource_etag(db::pool::PoolHandle pool, std::string calendar_id,
                                                       std::string url, std::string uid,
                                                       std::optional<std::string> etag);

// The version of the resource at `url` the rows of `uid` stand on: the ETag of a clean row, else the base an unsent
// edit was made on; none when no row of it was ever acknowledged by the server.
asio::awaitable<StoreResult<std::optional<std::string>>> stored_base_etag(db::pool::PoolHandle pool,
                                                                         std::string calendar_id, std::string url,
                                                                         std::string uid);

}  // namespace brimlet::calendar::storage
