#pragma once
// A calendar the item arrived in (moved by another client, or by a move of ours whose answer was lost) may already
// hold another client's copy of its UID under another name. The item wins its UID's row there: the user's latest
// text is its own, not the copy's (storage::arrived_items_on says which member is the item). A copy's row holding an
// unsent change of the user's is kept as every such row is by the upsert.
#include <asio/awaitable.hpp>

#include <set>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "calendar/sync/collection_pull.h"
#include "db/pool.h"

namespace brimlet::calendar::sync::collection_pull {

// The hrefs of `resources` read in `calendar_id` that are items arrived from elsewhere; none when that cannot be read.
asio::awaitable<std::set<std::string>> arrived_items(db::pool::PoolHandle pool, std::string calendar_id,
                                                     const std::vector<caldav::client::DavResource>& resources);

// A calendar read whole: of several staged resources of one UID, the UID's row is taken from the arrived item (so
// that the item's text is the one its row takes), else from the member it stands on while that member holds it. The
// other resources of that UID are read for their other UIDs only, none when they hold nothing else: the parts left
// are kept as left out, so that such a copy is read again once the row leaves.
asio::awaitable<void> leave_copies_beside_arrived_items(db::pool::PoolHandle pool, std::string calendar_id,
                                                        StagedMap& staged);

// Of the resources at `hrefs` read by themselves (no listing beside them), the parts of UIDs whose rows stand on another
// member of the calendar are read no more than a listing's read takes them: left out, unless the resource is the item
// arrived from elsewhere, so that no row leaves its own member for another client's copy.
asio::awaitable<void> leave_parts_standing_on_other_members(db::pool::PoolHandle pool, std::string calendar_id,
                                                            StagedMap& staged, std::set<std::string> hrefs);

}  // namespace brimlet::calendar::sync::collection_pull
