#include "calendar/storage/gone_refusal.h"

#include <fmt/core.h>

#include "caldav/push_gate.h"
#include "calendar/db_failure.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::storage {

StoreResult<std::int64_t> give_way_elsewhere_on(db::Connection& conn, std::string_view table,
                                                const std::string& account_id, const std::string& calendar_id,
                                                const std::string& uid, const std::string& read_at) {
  // A refusal met after the read may be of a copy deleted since: the row waits for a pull that read after it.
  static const auto sql_for = [](std::string_view t) {
    return fmt::format(
        "DELETE FROM {0} WHERE account_id = ? AND uid = ? AND calendar_id <> ? AND {1} AND "
        "COALESCE({0}.last_push_at, '') < ?",
        t, caldav::push_gate::refused_as_gone_terms(t));
  };
  static const std::string events_sql = sql_for("events"), todos_sql = sql_for("todos");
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
