#pragma once
// Members whose stored rows are out of date (the server holds a newer copy the program could not read): each pull
// reads them again by themselves, whatever the collection's version says, until they read. The collection's
// version then stands for the rest, so that one member that does not read costs a pass one small request, not a
// listing of the whole collection. Once a copy reads, a row holding the user's unsent edit is judged as a 412 is:
// the copy holds the user's own text (a write of ours that landed), and the row is clean under the copy's ETag; or
// it is another client's change made after that very text landed (the server answered it without naming a version),
// which the row takes clean too, nothing told; or it is another client's, which wins, and the user is told.
#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "calendar/sync/collection_pull.h"
#include "db/pool.h"

namespace brimlet::calendar::sync::collection_pull {

// The out-of-date members of the collection that `staged` does not already hold, read by one multiget and staged
// beside them (as events and as to-dos, as the kinds asked for). A failed read stages nothing: they stay out of date.
// Answers the members (as the rows name them) that the server answered it no longer holds.
asio::awaitable<std::vector<std::string>> stage_out_of_date_members(db::pool::PoolHandle pool,
                                                                    const caldav::client::DavCalDavClient& client,
                                                                    std::string collection_href, std::string calendar_id,
                                                                    bool events, bool todos, StagedMap& staged);

// The rows of out-of-date members the server no longer holds, taken as another client's delete, on the rows not
// written since `read_at`. Answers the refusals for good held over those copies, to be told: the edit never landed.
asio::awaitable<std::vector<ReadConflict>> settle_gone_members(db::pool::PoolHandle pool, std::string calendar_id,
                                                               std::vector<std::string> gone, std::string read_at);

// The rows holding an unsent edit over an out-of-date copy that `staged` now holds readable, judged: the edits the
// server's copy won over, to be told.
asio::awaitable<std::vector<ReadConflict>> judge_out_of_date_edits(db::pool::PoolHandle pool, std::string calendar_id,
                                                                   std::string base_url,
                                                                   const StagedMap& staged);

}  // namespace brimlet::calendar::sync::collection_pull
