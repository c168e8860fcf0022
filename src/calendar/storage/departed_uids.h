#pragma once
// A member that left one calendar's listing may have been moved into another calendar over a resource there of the
// same UID (a MOVE keeps its name and replaces what stands at the target). A server whose collection version names
// the text written last gives that calendar the version it had before when the text moved in is the one it held:
// the version stored then still matches, though the member under it is another one, under another ETag. So the
// other synced calendars of the account holding a row of such a UID are listed whole at their next pull, once.
#include <set>
#include <string>

#include "calendar/storage/folders.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::calendar::storage {

// `uids`: those of the rows a pull of `calendar_id` dropped because its listing no longer names them.
StoreResult<void> relist_holders_of_departed_uids_on(db::Connection& conn, const std::string& calendar_id,
                                                    const std::set<std::string>& uids);

}  // namespace brimlet::calendar::storage
