#pragma once
// The parts of a resource a pull read only for its other UIDs (another client's copy of a resource of several items
// beside an item's own resource: the item's row stays on its own). A write of that resource for another UID carries
// them (shared_resource's texts), and a pull that drops such a UID's row reads the copy again, so that its part is
// listed once the item's own resource is gone.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "calendar/storage/folders.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::calendar::storage {

// What a read of the resource at `url` left out: UID -> its part (empty: the read took every part).
struct LeftOutAt {
  std::string url;
  std::map<std::string, std::string> parts;
};

// Each resource read replaces what was kept for it.
StoreResult<void> keep_left_out_parts_on(db::Connection& conn, const std::string& calendar_id,
                                         const std::vector<LeftOutAt>& read);

// `uids`: those of the rows a pull of `calendar_id` dropped. A resource there holding a left-out part of one of them
// is read again at the next pull (its clean rows forget their ETag, and the calendar is listed whatever its version).
StoreResult<void> reread_copies_holding_on(db::Connection& conn, const std::string& calendar_id,
                                          const std::set<std::string>& uids);

// The same for the UID of the row `id` of `table` ("events" or "todos"), read before an acknowledged delete of the
// user's removes it: the server holds the item on in another client's copy, which is listed once read again.
StoreResult<void> reread_copies_holding_row_on(db::Connection& conn, const std::string& table, const std::string& id);

}  // namespace brimlet::calendar::storage
