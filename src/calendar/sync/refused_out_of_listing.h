#pragma once
// A pull whose whole listing no longer names an item holding an edit refused for good: the stale deletion keeps the
// row (dirty), and the refusal keeps it from being sent again, so without a look it would stay where the item was
// for good while another client's move has put the item elsewhere. Each such item's rows follow it
// (follow_refused_edit): one look per item the listing lost, not per pass, since the collection's version is stored.
#include <asio/awaitable.hpp>

#include <set>
#include <string>

#include "caldav/client/dav_clients.h"
#include "db/pool.h"

namespace brimlet::calendar::sync::collection_pull {

// `listed_events` / `listed_todos`: the UIDs each kind's whole listing named (null: that kind was not read whole).
asio::awaitable<void> follow_refused_edits_out_of_listing(db::pool::PoolHandle pool,
                                                          const caldav::client::DavCalDavClient& client,
                                                          std::string calendar_id,
                                                          const std::set<std::string>* listed_events,
                                                          const std::set<std::string>* listed_todos);

// A pull that stored (since `read_at`) a copy of an item whose edit refused for good stands in another calendar of
// the account: that calendar's look for where the item went may have run before this copy was listed, and found
// nothing (the UID search refused, say). Its stored version goes, so that its next pull lists it whole and looks
// again, finding the copy here for the edit to follow.
asio::awaitable<void> look_again_for_refused_edits_of_arrivals(db::pool::PoolHandle pool, std::string calendar_id,
                                                               std::string read_at);

}  // namespace brimlet::calendar::sync::collection_pull
