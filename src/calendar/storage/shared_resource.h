#pragma once
// A resource that holds several UIDs is stored as one part per UID (each row keeps its own); a write of one UID
// must carry the others too, or the server would lose them.
#include <asio/awaitable.hpp>

#include <string>

#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::calendar::storage {

// The text to PUT at `url` for a change of `uid`: `own` with the stored parts of every other live UID of the
// calendar at the same address added, or `own` unchanged when no other UID shares it.
asio::awaitable<StoreResult<std::string>> resource_text_for_put(db::pool::PoolHandle pool, std::string calendar_id,
                                                                 std::string url, std::string uid, std::string own);

}  // namespace brimlet::calendar::storage
