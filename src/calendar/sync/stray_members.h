#pragma once
// Members a pull finds that are an ended run's create the server carried out late (caldav/stray_texts): their text
// is one that run sent without an answer, and no row of the calendar stands for any of their UIDs, because the
// user's delete (or move away) of that item has landed since. Such a member is deleted under the ETag it was read
// with, not stored: the user's delete stands.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "caldav/client/dav_clients.h"
#include "calendar/sync/collection_pull.h"
#include "db/pool.h"

namespace brimlet::calendar::sync::collection_pull {

// Takes such members out of `staged`. How many of them are left on the server (their delete failed or met a newer
// copy, or the rows could not be read): the caller leaves the collection's version unstored, so that the next pull
// reads them again.
asio::awaitable<std::size_t> drop_stray_members(db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client,
                                                std::string calendar_id, StagedMap& staged);

}  // namespace brimlet::calendar::sync::collection_pull
