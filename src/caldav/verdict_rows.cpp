#include "caldav/verdict_rows.h"

#include <algorithm>
#include <vector>

#include "config/rfc3339.h"

namespace brimlet::caldav::verdict_rows {
namespace {

using unanswered_put::Rows;

struct Found {
  std::string id;
  unanswered_put::Key key;
  push_machine::RowPush push;
};

std::string key_columns(Rows rows) { return rows == Rows::event_series ? "calendar_id, uid" : "id, ''"; }

// The rows `where` selects, with their push columns and resource key.
template <class... Args>
std::expected<std::vector<Found>, std::string> rows_where(db::Connection& conn, Rows rows, const std::string& where,
                                                          const Args&... args) {
  auto stmt = conn.prepare("SELECT id, " + key_columns(rows) +
                           ", dirty, etag, last_known_etag, push_status, push_refused_status, out_of_date FROM " +
                           unanswered_put::rows_table(rows) + " WHERE " + where);
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(args...);
  std::vector<Found> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    Found f{stmt->column_text(0), {rows, stmt->column_text(1), stmt->column_text(2)}, {}};
    f.push.dirty = stmt->column_optional_int(3).value_or(0) != 0;
    f.push.etag = stmt->column_optional_text(4);
    f.push.last_known_etag = stmt->column_optional_text(5);
    f.push.push_status = stmt->column_optional_text(6);
    f.push.refused_status = stmt->column_optional_int(7);
    f.push.out_of_date = stmt->column_optional_int(8).value_or(0) != 0;
    out.push_back(std::move(f));
  }
  return out;
}

std::expected<std::int64_t, std::string> apply(db::Connection& conn, const std::vector<Found>& found,
                                               const push_machine::Verdict& verdict) {
  const std::string now = config::rfc3339::now_utc(false, 6);
  std::int64_t applied = 0;
  std::vector<unanswered_put::Key> settled;
  for (const auto& f : found) {
    const auto next = push_machine::next_rows(verdict, f.push);
    // A calendar row whose edit lost is no tombstone either: the copy that won is the item.
    const bool calendar = f.key.rows != Rows::contact;
    const std::string undelete =
        calendar && verdict.kind == push_machine::Verdict::Kind::server_won ? "deleted = 0, " : "";
    auto stmt = conn.prepare(std::string("UPDATE ") + unanswered_put::rows_table(f.key.rows) + " SET " + undelete +
                             "dirty = ?1, etag = ?2, last_known_etag = ?3, push_status = ?4, push_refused_status = ?5, "
                             "out_of_date = ?6, push_attempts = 0, last_push_at = ?7 WHERE id = ?8");
    if (!stmt) return std::unexpected(stmt.error().text());
    stmt->bind_all(next.row.dirty, next.row.etag, next.row.last_known_etag, next.row.push_status);
    if (next.row.refused_status)
      stmt->bind(5, *next.row.refused_status);
    else
      stmt->bind(5, db::Null{});
    stmt->bind(6, next.row.out_of_date).bind(7, now).bind(8, f.id);
    auto done = stmt->run();
    if (!done) return std::unexpected(done.error().text());
    ++applied;
    const bool seen = std::ranges::any_of(settled, [&](const unanswered_put::Key& k) {
      return k.first == f.key.first && k.second == f.key.second;
    });
    if (next.settle_unanswered && !seen) settled.push_back(f.key);
  }
  for (const auto& key : settled) {
    auto dropped = unanswered_put::settle_on(conn, key);
    if (!dropped) return std::unexpected(dropped.error());
  }
  return applied;
}

}  // namespace

std::expected<bool, std::string> apply_to_row_on(db::Connection& conn, Rows rows, const std::string& id,
                                                 const std::string& updated_at, const push_machine::Verdict& verdict) {
  auto found = rows_where(conn, rows, "id = ? AND updated_at = ?", id, updated_at);
  if (!found) return std::unexpected(found.error());
  auto applied = apply(conn, *found, verdict);
  if (!applied) return std::unexpected(applied.error());
  return *applied > 0;
}

std::expected<std::int64_t, std::string> apply_to_resource_on(db::Connection& conn, const unanswered_put::Key& key,
                                                              const push_machine::Verdict& verdict) {
  const std::string where = key.rows == Rows::event_series ? "calendar_id = ? AND uid = ?" : "id = ? AND ? = ''";
  auto found = rows_where(conn, key.rows, where, key.first, key.second);
  if (!found) return std::unexpected(found.error());
  return apply(conn, *found, verdict);
}

}  // namespace brimlet::caldav::verdict_rows
