#pragma once
// A calendar collection's first sync token, taken beside the passes: the listing of every member that makes some
// servers build their change history runs without the account's calendar lock, and only the pull that follows it
// (the listing compared with the stored rows, the moved members read, the token stored) takes the lock. It starts
// once a pull ends without a token (the first pull reads the collection whole, without one) and when a scheduled
// pass finds a changed collection without one; it lists again when a pull stored another version meanwhile.
#include <string>

#include "caldav/client/dav_clients.h"
#include "calendar/sync/collection_pull.h"
#include "db/pool.h"

namespace brimlet::calendar::sync::first_token {

// Starts the step for the collection of row `calendar_id` unless one runs or the server keeps no tokens; true when
// one runs for it afterwards.
bool start(db::pool::PoolHandle pool, caldav::client::DavCalDavClient client, caldav::client::DavCollection collection,
           std::string calendar_id, std::string account_id, std::string base_url, collection_pull::ScopeFlags scope);

}  // namespace brimlet::calendar::sync::first_token
