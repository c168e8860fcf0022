#include "calendar/storage/departed_uids.h"

#include <nlohmann/json.hpp>

#include "calendar/db_failure.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {

StoreResult<void> relist_holders_of_departed_uids_on(db::Connection& conn, const std::string& calendar_id,
                                                    const std::set<std::string>& uids) {
  if (uids.empty()) return {};
  // The count the pull reads for the program's own writes stands for any reason its stored version may not: the
  // next pull lists the calendar whole and takes this one away once it stored the version it read then.
  auto done = db::execute(
      conn,
      db::Cached{"UPDATE calendars SET unlisted_writes = unlisted_writes + 1 WHERE id <> ?1 AND is_sync = 1 AND "
                 "account_id = (SELECT account_id FROM calendars WHERE id = ?1) AND id IN ("
                 "SELECT calendar_id FROM events WHERE deleted = 0 AND uid IN (SELECT value FROM json_each(?2)) UNION "
                 "SELECT calendar_id FROM todos WHERE deleted = 0 AND uid IN (SELECT value FROM json_each(?2)))"},
      calendar_id, nlohmann::json(uids).dump());
  if (!done) return fail(done.error());
  return {};
}

}  // namespace brimlet::calendar::storage
