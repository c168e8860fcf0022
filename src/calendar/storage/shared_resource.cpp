#include "calendar/storage/shared_resource.h"

#include <vector>

#include "caldav/ical/resource_split.h"
#include "caldav/verdict_rows.h"
#include "calendar/db_failure.h"
#include "calendar/storage/clock.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {

namespace {

// One text per other live UID at the address, events and to-dos alike (other clients mix them in one resource):
// an event's master's (every row of a UID keeps the same part), or the part `in_place` names for it.
asio::awaitable<StoreResult<std::vector<std::string>>> other_parts(db::pool::PoolHandle pool, std::string calendar_id,
                                                                   std::string url, std::string uid,
                                                                   const PartsInPlace& in_place) {
  std::vector<std::string> others;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    auto stmt = conn->get().prepare(db::Cached{
        "SELECT uid, ical_data, 0 AS kind, (recurrence_id IS NOT NULL) AS exception, id FROM events "
        "WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND deleted = 0 AND ical_data IS NOT NULL "
        "UNION ALL SELECT uid, ical_data, 1, 0, id FROM todos "
        "WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND deleted = 0 AND ical_data IS NOT NULL "
        // Parts a pull read no row from (their UID's row stands on another resource) are the server's, and stay.
        "UNION ALL SELECT uid, part, 2, 0, '' FROM left_out_parts AS l "
        "WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND NOT EXISTS (SELECT 1 FROM events "
        "WHERE calendar_id = ?1 AND url = ?2 AND uid = l.uid AND deleted = 0) AND NOT EXISTS (SELECT 1 FROM todos "
        "WHERE calendar_id = ?1 AND url = ?2 AND uid = l.uid AND deleted = 0) "
        "ORDER BY 1, 3, 4, 5"});
    if (!stmt) co_return fail(stmt.error());
    stmt->bind_all(calendar_id, url, uid);
    std::string last_uid;
    while (true) {
      auto row = stmt->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      std::string row_uid = stmt->column_text(0);
      if (!others.empty() && row_uid == last_uid) continue;
      last_uid = std::move(row_uid);
      if (const auto named = in_place.find(last_uid); named != in_place.end()) {
        if (named->second) others.push_back(*named->second);
        continue;
      }
      others.push_back(stmt->column_text(1));
    }
  }
  co_return others;
}

// The version of the resource the rows of `uid` stand on (a tombstone's too, for a delete's rewrite, unless
// `live_only`): a series' master's first, its exceptions sharing it.
std::expected<std::optional<std::string>, db::DbError> version_of_uid_on(db::Connection& conn, const std::string& calendar_id,
                                                                         const std::string& url, const std::string& uid,
                                                                         bool live_only = false) {
  for (const char* sql : {"SELECT COALESCE(etag, last_known_etag) FROM events WHERE calendar_id = ? AND url = ? AND "
                          "uid = ? AND COALESCE(etag, last_known_etag) IS NOT NULL AND (deleted = 0 OR ? = 0) "
                          "ORDER BY recurrence_id IS NOT NULL LIMIT 1",
                          "SELECT COALESCE(etag, last_known_etag) FROM todos WHERE calendar_id = ? AND url = ? AND "
                          "uid = ? AND COALESCE(etag, last_known_etag) IS NOT NULL AND (deleted = 0 OR ? = 0) LIMIT 1"}) {
    auto found = db::query_texts(conn, sql, calendar_id, url, uid, live_only ? 1 : 0);
    if (!found) return std::unexpected(found.error());
    if (!found->empty()) return std::optional<std::string>(found->front());
  }
  return std::optional<std::string>();
}

}  // namespace

asio::awaitable<StoreResult<std::string>> resource_text_for_put(db::pool::PoolHandle pool, std::string calendar_id,
                                                                 std::string url, std::string uid, std::string own,
                                                                 PartsInPlace in_place) {
  auto others = co_await other_parts(std::move(pool), std::move(calendar_id), std::move(url), std::move(uid), in_place);
  if (!others) co_return std::unexpected(std::move(others.error()));
  co_return caldav::ical::join_resource_texts(own, *others);
}

asio::awaitable<StoreResult<std::optional<std::string>>> resource_text_without(db::pool::PoolHandle pool,
                                                                               std::string calendar_id, std::string url,
                                                                               std::string uid,
                                                                               PartsInPlace in_place) {
  auto others = co_await other_parts(std::move(pool), std::move(calendar_id), std::move(url), uid, in_place);
  if (!others) co_return std::unexpected(std::move(others.error()));
  if (others->empty()) co_return std::optional<std::string>();
  const std::string first = std::move(others->front());
  others->erase(others->begin());
  // A row written before resources were cut still holds the whole resource, the deleted UID included.
  co_return std::optional<std::string>(caldav::ical::drop_uid(caldav::ical::join_resource_texts(first, *others), uid));
}

asio::awaitable<StoreResult<std::vector<std::string>>> unsent_sharers(db::pool::PoolHandle pool,
                                                                     std::string calendar_id, std::string url,
                                                                     std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto version = version_of_uid_on(conn->get(), calendar_id, url, uid);
  if (!version) co_return fail(version.error());
  auto found = db::query_texts(conn->get(),
                               "SELECT DISTINCT uid FROM events WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND "
                               "deleted = 0 AND (dirty = 1 OR COALESCE(etag, last_known_etag) IS NOT ?4) "
                               "UNION SELECT uid FROM todos WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND "
                               "deleted = 0 AND (dirty = 1 OR COALESCE(etag, last_known_etag) IS NOT ?4)",
                               calendar_id, url, uid, *version);
  if (!found) co_return fail(found.error());
  co_return std::move(*found);
}

asio::awaitable<StoreResult<void>> share_resource_etag(db::pool::PoolHandle pool, std::string calendar_id,
                                                       std::string url, std::string uid,
                                                       std::optional<std::string> etag,
                                                       std::optional<std::string> went_over) {
  if (!etag) co_return StoreResult<void>{};
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error());
  caldav::push_machine::Verdict verdict{caldav::push_machine::Verdict::Kind::resource_landed, etag};
  // A tombstone's version is not moved by the writes of the others (they leave deleted rows be): it is never the one
  // a write went over.
  if (!went_over) {
    auto live = version_of_uid_on(tx->conn(), calendar_id, url, uid, true);
    if (!live) co_return fail(live.error());
    went_over = std::move(*live);
  }
  verdict.went_over = std::move(went_over);
  // The write carried an unsent edit's part as the version it went over held it, which is that edit's base: the base
  // stays with the edit onto the new version (the store drops a base whenever the version moves on).
  struct KeptBase {
    std::string table, id, base;
  };
  std::vector<KeptBase> kept;
  for (const std::string table : {"events", "todos"}) {
    auto stmt = tx->conn().prepare("SELECT id, base_ical FROM " + table +
                                   " WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND deleted = 0 AND dirty = 1 "
                                   "AND etag IS NULL AND last_known_etag IS ?4 AND base_ical IS NOT NULL");
    if (!stmt) co_return fail(stmt.error());
    stmt->bind_all(calendar_id, url, uid, verdict.went_over);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return fail(row.error());
      if (!*row) break;
      kept.push_back({table, stmt->column_text(0), stmt->column_text(1)});
    }
  }
  auto applied = caldav::verdict_rows::apply_to_sharers_on(tx->conn(), calendar_id, url, uid, verdict, now_text());
  if (!applied) co_return std::unexpected(applied.error());
  for (const auto& k : kept) {
    auto put_back = db::execute(tx->conn(),
                                "UPDATE " + k.table + " SET base_ical = ?1 WHERE id = ?2 AND dirty = 1 AND etag IS NULL "
                                "AND last_known_etag IS ?3 AND base_ical IS NULL",
                                k.base, k.id, etag);
    if (!put_back) co_return fail(put_back.error());
  }
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<std::optional<std::string>>> stored_base_etag(db::pool::PoolHandle pool,
                                                                         std::string calendar_id, std::string url,
                                                                         std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto version = version_of_uid_on(conn->get(), calendar_id, url, uid);
  if (!version) co_return fail(version.error());
  co_return std::move(*version);
}

asio::awaitable<StoreResult<std::vector<std::string>>> edit_base_texts(db::pool::PoolHandle pool,
                                                                      std::string calendar_id, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto found = db::query_texts(conn->get(),
                               "SELECT base_ical FROM events WHERE calendar_id = ?1 AND uid = ?2 AND dirty = 1 AND "
                               "base_ical IS NOT NULL UNION SELECT base_ical FROM todos WHERE calendar_id = ?1 AND "
                               "uid = ?2 AND dirty = 1 AND base_ical IS NOT NULL",
                               calendar_id, uid);
  if (!found) co_return fail(found.error());
  co_return std::move(*found);
}

namespace {

// Only rows still standing on that version with no base: a clean row needs none, and a base already there is the
// text of the very version the row stands on. `rows` picks the item's rows and binds from ?3 on.
template <typename... Keys>
asio::awaitable<StoreResult<void>> base_edit_rows_on_landed(db::pool::PoolHandle pool, const std::string& rows,
                                                            const std::string& uid, const std::string& landed,
                                                            const std::string& sent, const Keys&... keys) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto done = db::execute(conn->get(),
                          "UPDATE " + rows + " AND dirty = 1 AND deleted = 0 AND etag IS NULL AND "
                          "last_known_etag IS ?2 AND base_ical IS NULL",
                          caldav::ical::part_of_uid(sent, uid), landed, keys...);
  if (!done) co_return fail(done.error());
  co_return StoreResult<void>{};
}

}  // namespace

asio::awaitable<StoreResult<void>> base_newer_edit_on_landed(db::pool::PoolHandle pool, std::string calendar_id,
                                                             std::string uid, std::string landed, std::string sent) {
  // Named, not a temporary built in the await: GCC 12 mishandles those across a coroutine's suspension.
  const std::string rows = "events SET base_ical = ?1 WHERE calendar_id = ?3 AND uid = ?4";
  auto done = co_await base_edit_rows_on_landed(std::move(pool), rows, uid, landed, sent, calendar_id, uid);
  co_return done;
}

asio::awaitable<StoreResult<void>> base_newer_todo_edit_on_landed(db::pool::PoolHandle pool, std::string todo_id,
                                                                  std::string uid, std::string landed,
                                                                  std::string sent) {
  const std::string rows = "todos SET base_ical = ?1 WHERE id = ?3";
  auto done = co_await base_edit_rows_on_landed(std::move(pool), rows, uid, landed, sent, todo_id);
  co_return done;
}

}  // namespace brimlet::calendar::storage
