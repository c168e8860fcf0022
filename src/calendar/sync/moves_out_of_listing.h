#pragma once
// A pull whose listing no longer names an item that a move of ours may have carried off unseen (a move answered
// with an error the look at both places could not settle: storage::record_unsettled_move). Before the item's rows
// are taken for stale, the move's target is read: a copy there holding the item's UID is the item itself, whoever
// wrote its version, so the rows go there keeping the version they were made from, and the target's next pull reads
// the copy (taking it, or listing the item out of date when it cannot be read). Nothing there: the move did not land
// and the rows go as any stale ones. A target that cannot be read keeps the rows for the next pull. Rows the target's
// pull stored for the item and the user changed since stand for it: the rows here go as the listing says.
#include <asio/awaitable.hpp>

#include <map>
#include <set>
#include <string>

#include "caldav/client/dav_clients.h"
#include "calendar/sync/collection_pull.h"
#include "db/pool.h"

namespace brimlet::calendar::sync::collection_pull {

// The UIDs that only members which did not read name, each with those members; `kept` the UIDs of members the
// listing left as stored. Such a UID holds its rows back from deletion, but says nothing of an address they stand at.
using UnreadHolders = std::map<std::string, std::set<std::string>>;
UnreadHolders uids_named_only_unread(const StagedMap& staged, const std::set<std::string>& kept);

// `listed`: the UIDs the listing named; `unread`: those of them only members that did not read name. A UID of
// `unread` whose rows stand at none of those members is as good as not listed: the copy of another client's that holds
// it is not where the move left the item. The UIDs whose rows are kept back this time: the caller counts them as
// listed and leaves the collection's version unstored, so that the next pull judges them again.
asio::awaitable<std::set<std::string>> settle_moves_out_of_listing(db::pool::PoolHandle pool,
                                                                   const caldav::client::DavCalDavClient& client,
                                                                   std::string account_id, std::string calendar_id,
                                                                   std::set<std::string> listed, UnreadHolders unread);

}  // namespace brimlet::calendar::sync::collection_pull
