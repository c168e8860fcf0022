/*
 * Stores, per resource address, the parts a pull did not take as rows, and uses them to find which
 * resources must be read again. A later drop of a UID looks it up in `left_out_parts` and clears
 * the ETags of the clean rows at the matching addresses. None of these functions opens a
 * transaction, and each returns at the first failed statement, so keeping the steps together is up
 * to the caller.
 */
#include "calendar/storage/left_out_parts.h"

#include <nlohmann/json.hpp>

#include "calendar/db_failure.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {

StoreResult<void> keep_left_out_parts_on(db::Connection& conn, const std::string& calendar_id,
                                         const std::vector<LeftOutAt>& read) {
  if (read.empty()) return {};
  // Passing the addresses as one JSON array keeps the SQL text the same for any number of them,
  // which lets the cached statement be reused.
  nlohmann::json urls = nlohmann::json::array();
  for (const auto& at : read) urls.push_back(at.url);
  // Cleared for each address read, even one whose `parts` is empty: a resource now taken whole
  // ends with no stored parts.
  auto cleared = db::execute(conn,
                             db::Cached{"DELETE FROM left_out_parts WHERE calendar_id = ?1 AND url IN "
                                        "(SELECT value FROM json_each(?2))"},
                             calendar_id, urls.dump());
  if (!cleared) return fail(cleared.error());
  for (const auto& at : read)
    for (const auto& [uid, part] : at.parts) {
      auto kept = db::execute(conn,
                              db::Cached{"INSERT OR REPLACE INTO left_out_parts (calendar_id, url, uid, part) "
                                         "VALUES (?1, ?2, ?3, ?4)"},
                              calendar_id, at.url, uid, part);
      if (!kept) return fail(kept.error());
    }
  return {};
}

StoreResult<void> reread_copies_holding_on(db::Connection& conn, const std::string& calendar_id,
                                          const std::set<std::string>& uids) {
  if (uids.empty()) return {};
  const std::string dropped = nlohmann::json(uids).dump();
  // Rows with unsent edits keep their ETag, since only `dirty = 0` rows are touched. The
  // calendar's counter rises by one however many parts match, and not at all when none does.
  for (const char* sql :
       {"UPDATE events SET etag = NULL WHERE calendar_id = ?1 AND dirty = 0 AND url IN (SELECT url FROM "
        "left_out_parts WHERE calendar_id = ?1 AND uid IN (SELECT value FROM json_each(?2)))",
        "UPDATE todos SET etag = NULL WHERE calendar_id = ?1 AND dirty = 0 AND url IN (SELECT url FROM "
        "left_out_parts WHERE calendar_id = ?1 AND uid IN (SELECT value FROM json_each(?2)))",
        // The version the pull stores now would otherwise match at the next pass, and nothing would be listed.
        "UPDATE calendars SET unlisted_writes = unlisted_writes + 1 WHERE id = ?1 AND EXISTS (SELECT 1 FROM "
        "left_out_parts WHERE calendar_id = ?1 AND uid IN (SELECT value FROM json_each(?2)))"}) {
    auto done = db::execute(conn, db::Cached{sql}, calendar_id, dropped);
    if (!done) return fail(done.error());
  }
  return {};
}

StoreResult<void> reread_copies_holding_row_on(db::Connection& conn, const std::string& table, const std::string& id) {
  // The name is joined into the SQL text because a table cannot be bound as a parameter, so
  // nothing but these two names may pass.
  if (table != "events" && table != "todos") return std::unexpected("reread_copies_holding_row_on: unknown table " + table);
  auto stmt = conn.prepare("SELECT calendar_id, uid FROM " + table + " WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A row already gone is no error, but its UID can no longer be found and nothing is marked; the
  // call has to come before the delete.
  if (!*row) return {};
  const std::string calendar_id = stmt->column_text(0);
  const std::set<std::string> uids{stmt->column_text(1)};
  return reread_copies_holding_on(conn, calendar_id, uids);
}

}  // namespace brimlet::calendar::storage
