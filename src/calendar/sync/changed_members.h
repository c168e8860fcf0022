#pragma once
// The fetch step of a collection pull that already holds rows: the server's members and ETags (only the changes
// since the collection's token where the server keeps tokens), compared with the stored rows, and the members that
// moved read by multiget. Anything the server refuses, or an answer that cannot be read, leaves the pull to read
// the whole collection instead.
#include <asio/awaitable.hpp>

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "caldav/member_delta.h"
#include "calendar/sync/collection_pull.h"
#include "db/pool.h"

namespace brimlet::calendar::sync::collection_pull {

struct ChangedMembers {
  std::vector<caldav::client::DavResource> resources;  // the members read again
  std::set<std::string> kept_event_uids, kept_todo_uids;  // the rows of members left as stored
  std::optional<std::string> token;                       // the server's token after this listing
  bool token_refused = false;                             // the stored token is no good any more
  // Of members read again, the UIDs whose rows stand on another member the listing still names (another client's
  // copy of a resource of one or several items beside the item's own): those parts are not read, but kept as left
  // out.
  std::map<std::string, std::set<std::string>> parts_standing_elsewhere;  // member href -> UIDs
};

// Leaves out of `staged` the parts `ChangedMembers::parts_standing_elsewhere` names, so that no row leaves its member.
void leave_parts_standing_elsewhere(const std::map<std::string, std::set<std::string>>& parts, StagedMap& staged);

// Otherwise the pull reads the whole collection, for the reason given.
asio::awaitable<std::expected<ChangedMembers, caldav::member_delta::WholeRead>> read_changed_members(
    db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client, std::string href, std::string calendar_id,
    std::optional<std::string> token);

}  // namespace brimlet::calendar::sync::collection_pull
