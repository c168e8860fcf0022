/*
 * Groups a table's rows by the normalized key of their stored url, so that different spellings of
 * one address meet. The index is a snapshot: rows written after load are not seen by at.
 */
#include "calendar/sync/rows_at_member.h"

#include "caldav/dav_path.h"

namespace brimlet::calendar::sync {

db::DbResult<RowsByMember> RowsByMember::load(db::Connection& conn, std::string_view table,
                                              const std::string& calendar_id) {
  // Keyed in code rather than compared in SQL: the stored form (absolute or a path, encoded as it was sent) is not
  // the listing's.
  auto stmt = conn.prepare("SELECT id, url FROM " + std::string(table) +
                           " WHERE calendar_id = ? AND url IS NOT NULL ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, calendar_id);
  RowsByMember out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // One resource can back several rows, so each key holds a list; the query's ORDER BY gives its
    // order.
    out.ids_by_key_[caldav::dav_path::dav_key(stmt->column_text(1))].push_back(stmt->column_text(0));
  }
  return out;
}

const std::vector<std::string>& RowsByMember::at(std::string_view href) const {
  // Static, so that a miss can return a reference too; a hit refers into this object and must not
  // outlive it.
  static const std::vector<std::string> none;
  const auto found = ids_by_key_.find(caldav::dav_path::dav_key(href));
  return found == ids_by_key_.end() ? none : found->second;
}

db::DbResult<bool> stored_as_row(db::Connection& conn, const std::string& calendar_id, std::string_view href) {
  for (const char* table : {"events", "todos"}) {
    auto rows = RowsByMember::load(conn, table, calendar_id);
    // A failed read is passed on as an error, not answered as "no row".
    if (!rows) return std::unexpected(rows.error());
    if (!rows->at(href).empty()) return true;
  }
  return false;
}

}  // namespace brimlet::calendar::sync
