#include "calendar/storage/gone_refusal.h"

#include <fmt/core.h>

#include <set>

#include "caldav/push_gate.h"
#include "calendar/db_failure.h"
#include "calendar/storage/departed_members.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::storage {

namespace {

// The rows that give way: refused as gone before the read (a refusal met after it may be of a copy deleted since, and
// the row waits for a pull that read after it).
std::string giving_way_terms(std::string_view table) {
  return fmt::format("account_id = ? AND uid = ? AND calendar_id <> ? AND {1} AND COALESCE({0}.last_push_at, '') < ?",
                     table, caldav::push_gate::refused_as_gone_terms(table));
}

// The item the rows stood for may be elsewhere under the name of their resource, which a move keeps, beside the copy
// they give way to (another client's import of the UID under another name): its version is none the rows know when
// the text they sent last landed with its answer lost. Their resources' names are noted as departed, under the
// version the rows last had and under none (any version), so that a pull meeting such a member beside the copy takes
// it as the item arrived, not as a second copy left unread.
StoreResult<void> note_giving_way_on(db::Connection& conn, std::string_view table, const std::string& account_id,
                                     const std::string& calendar_id, const std::string& uid,
                                     const std::string& read_at) {
  static const auto sql_for = [](std::string_view t) {
    return fmt::format("SELECT url, COALESCE(etag, last_known_etag, '') FROM {0} WHERE url IS NOT NULL AND {1}", t,
                       giving_way_terms(t));
  };
  static const std::string events_sql = sql_for("events"), todos_sql = sql_for("todos");
  auto stmt = conn.prepare(db::Cached{table == "events" ? events_sql : todos_sql});
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(account_id, uid, calendar_id, read_at);
  std::set<DepartedMember> departed;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::string url = stmt->column_text(0), version = stmt->column_text(1);
    departed.insert({account_id, url, version});
    departed.insert({account_id, url, std::string(kAnyVersion)});
  }
  if (auto reset = stmt->reset(); !reset) return fail(reset.error());
  return note_departed_members_on(conn, departed);
}

}  // namespace

StoreResult<std::int64_t> give_way_elsewhere_on(db::Connection& conn, std::string_view table,
                                                const std::string& account_id, const std::string& calendar_id,
                                                const std::string& uid, const std::string& read_at) {
  auto noted = note_giving_way_on(conn, table, account_id, calendar_id, uid, read_at);
  if (!noted) return std::unexpected(noted.error());
  static const std::string events_sql = "DELETE FROM events WHERE " + giving_way_terms("events"),
                           todos_sql = "DELETE FROM todos WHERE " + giving_way_terms("todos");
  const std::string& sql = table == "events" ? events_sql : todos_sql;
  auto done = db::execute(conn, db::Cached{sql}, account_id, uid, calendar_id, read_at);
  if (!done) return fail(done.error());
  if (*done > 0)
    logging::info("brimlet_desktop_lib::calendar::storage",
                  "[Sync] refused-as-gone rows give way to the server's copy elsewhere table={} uid={} calendar_id={} "
                  "rows={}",
                  table, uid, calendar_id, *done);
  return *done;
}

namespace {

// `deleted`: 1 for the user's delete, 0 for an edit.
asio::awaitable<bool> written_while_gone(db::pool::PoolHandle pool, std::string calendar_id, std::string uid,
                                         int deleted) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  // The write's own in-flight mark replaced the refused status; the refusal's code stays until a push settles the
  // rows, and a row acknowledged since keeps an ETag of its own.
  for (const char* sql : {"SELECT COUNT(*) FROM events WHERE calendar_id = ? AND uid = ? AND deleted = ? AND dirty = 1 "
                          "AND etag IS NULL AND push_refused_status IN (404, 410)",
                          "SELECT COUNT(*) FROM todos WHERE calendar_id = ? AND uid = ? AND deleted = ? AND dirty = 1 "
                          "AND etag IS NULL AND push_refused_status IN (404, 410)"}) {
    auto found = db::query_int(conn->get(), sql, calendar_id, uid, deleted);
    if (found && *found && **found > 0) co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<bool> deleted_while_gone(db::pool::PoolHandle pool, std::string calendar_id, std::string uid) {
  return written_while_gone(std::move(pool), std::move(calendar_id), std::move(uid), 1);
}

asio::awaitable<bool> edited_while_gone(db::pool::PoolHandle pool, std::string calendar_id, std::string uid) {
  return written_while_gone(std::move(pool), std::move(calendar_id), std::move(uid), 0);
}

}  // namespace brimlet::calendar::storage
