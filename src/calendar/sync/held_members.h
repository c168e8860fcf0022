#pragma once
// Members a pull re-read while a row of theirs held a change of the user's (unsent, or its push on the way): the
// pull keeps such a row and does not take the copy it read. If the pull then stored the collection's version, a push
// answered after another client's later write would leave the row clean under our ETag while the server holds the
// newer copy, and no later pass would list the collection to find it.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <set>
#include <string>

#include "calendar/sync/collection_pull.h"
#include "db/pool.h"

namespace brimlet::calendar::sync::collection_pull {

// UIDs of the collection's events and to-dos with a change of the user's not yet settled (dirty or deleted).
asio::awaitable<std::expected<std::set<std::string>, std::string>> uids_with_local_changes(db::pool::PoolHandle pool,
                                                                                          std::string calendar_id);

// How many of the staged members hold one of `uids`.
std::size_t members_holding(const StagedMap& staged, const std::set<std::string>& uids);

// How many UIDs of `table` ("events" or "todos") stand on a server copy in the collection though a listing read whole
// at `read_at` (`listed`; null: not read whole) did not name them: the rows the stale deletion kept, a change of the
// user's on them or written after the listing was read. The server's deletion or move of those copies was not taken
// either, so the version must not be stored, or a push answered after the listing would leave a row clean under a
// copy the server no longer holds, and no later pass would list the collection to find it gone.
asio::awaitable<std::expected<std::size_t, std::string>> rows_kept_out_of_listing(db::pool::PoolHandle pool,
                                                                                 std::string calendar_id,
                                                                                 std::string table,
                                                                                 const std::set<std::string>* listed,
                                                                                 std::string read_at);

}  // namespace brimlet::calendar::sync::collection_pull
