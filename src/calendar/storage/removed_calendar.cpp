/*
 * Takes a folder that vanished from the server through its last states: marked removed with its
 * unsent items held, emptied item by item, then deleted. read_unsent and hold_unsent work on the
 * same rows, dirty and not deleted, and drop_if_empty uses that same test to decide whether the
 * folder can go. Marking and dropping an item each run in one transaction.
 * hold_if_calendar_removed repeats the hold when a push turns up later for such a folder.
 */
#include "calendar/storage/removed_calendar.h"

#include "caldav/push_gate.h"
#include "caldav/row_push_status.h"
#include "calendar/db_failure.h"
#include "calendar/storage/clock.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {
namespace {

bool is_event(std::string_view kind) { return kind == "event"; }
std::string table_of(std::string_view kind) { return is_event(kind) ? "events" : "todos"; }
// An event item is its series (by uid), a todo item its row (by id).
std::string key_column(std::string_view kind) { return is_event(kind) ? "uid" : "id"; }

constexpr const char* kUnsent = " WHERE calendar_id = ? AND dirty = 1 AND deleted = 0";

// The unsent items of the folder, or of one key: one per todo, one per event series (its master, else its first
// row, speaks for it).
StoreResult<std::vector<UnsentItem>> read_unsent(db::Connection& conn, std::string_view kind,
                                                 const std::string& calendar_id, const std::optional<std::string>& key) {
  // The third column is 1 only when both ETags are NULL, which makes the item a create. A row with
  // last_known_etag set is an update even though its etag is NULL.
  std::string sql = "SELECT id, " + key_column(kind) +
                    ", etag IS NULL AND last_known_etag IS NULL, push_status, push_refused_status FROM " +
                    table_of(kind) + kUnsent;
  if (key) sql += " AND " + key_column(kind) + " = ?";
  sql += is_event(kind) ? " ORDER BY uid, recurrence_id IS NOT NULL, id" : " ORDER BY id";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, calendar_id);
  if (key) stmt->bind(2, *key);
  std::vector<UnsentItem> out;
  std::optional<std::string> last_key;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string item_key = stmt->column_text(1);
    // ORDER BY uid puts the rows of a series next to each other, so comparing with the previous
    // key is enough to keep the first. last_key starts empty and equals no text, so the very first
    // row passes.
    if (last_key == item_key) continue;
    last_key = std::move(item_key);
    const bool never_sent = stmt->column_int(2) != 0;
    // A version held before keeps the status it was refused with (hold_unsent).
    const auto push_status = stmt->column_optional_text(3);
    const bool refused = push_status == caldav::push_gate::kRefusedForGood || push_status == caldav::kCollectionRemoved;
    // kind is kept as a view, so the characters behind it must outlive the returned items; a
    // string literal does.
    out.push_back({stmt->column_text(0), kind, never_sent ? "create" : "update",
                   refused ? stmt->column_optional_int(4).value_or(0) : 0});
  }
  return out;
}

// A version the server refused for good keeps its status in the record; any other (never sent, or edited since)
// holds none, as the status of a refusal its version never met would mislead.
StoreResult<void> hold_unsent(db::Connection& conn, std::string_view kind, const std::string& calendar_id,
                              const std::optional<std::string>& key) {
  // SQLite evaluates both SET expressions on the old row, so the CASE sees push_status as it was
  // before this update. A row refused for good with 403 keeps 403; one whose push_status is NULL
  // gets NULL. Holding twice changes nothing more, because ?2 is itself in the list.
  std::string sql = "UPDATE " + table_of(kind) +
                    " SET push_refused_status = CASE WHEN push_status IN (?1, ?2) THEN push_refused_status END, "
                    "push_status = ?2 WHERE calendar_id = ?3 AND dirty = 1 AND deleted = 0";
  if (key) sql += " AND " + key_column(kind) + " = ?4";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, std::string(caldav::push_gate::kRefusedForGood));
  stmt->bind(2, std::string(caldav::kCollectionRemoved));
  stmt->bind(3, calendar_id);
  if (key) stmt->bind(4, *key);
  auto done = stmt->run();
  if (!done) return fail(done.error());
  return {};
}

// A folder with no row answers false, the same as one still on the server.
StoreResult<bool> removed(db::Connection& conn, const std::string& calendar_id) {
  auto level = db::query_texts(conn, "SELECT access_level FROM calendars WHERE id = ?", calendar_id);
  if (!level) return fail(level.error());
  return !level->empty() && level->front() == kRemovedFromServer;
}

// Test and delete are a single statement, so no item can become unsent between them. Rows that are
// clean or already marked deleted do not keep the folder.
StoreResult<bool> drop_if_empty(db::Connection& conn, const std::string& calendar_id) {
  auto done = db::execute(conn,
                          "DELETE FROM calendars WHERE id = ?1 AND access_level = ?2 AND NOT EXISTS (SELECT 1 FROM "
                          "events WHERE calendar_id = ?1 AND dirty = 1 AND deleted = 0) AND NOT EXISTS (SELECT 1 FROM "
                          "todos WHERE calendar_id = ?1 AND dirty = 1 AND deleted = 0)",
                          calendar_id, std::string(kRemovedFromServer));
  if (!done) return fail(done.error());
  return *done > 0;
}

}  // namespace

asio::awaitable<StoreResult<std::vector<UnsentItem>>> mark_calendar_removed(db::pool::PoolHandle pool,
                                                                           std::string calendar_id) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error());
  auto& conn = tx->conn();
  // The access_level test makes the marking happen once: a second call, or an unknown id, changes
  // 0 rows and returns the empty list below without touching any item.
  auto marked = db::execute(conn,
                            "UPDATE calendars SET access_level = ?1, is_default = 0, updated_at = ?2 WHERE id = ?3 AND "
                            "access_level <> ?1",
                            std::string(kRemovedFromServer), now_text(), calendar_id);
  if (!marked) co_return fail(marked.error());
  std::vector<UnsentItem> unsent;
  if (*marked == 0) co_return unsent;
  for (const std::string_view kind : {std::string_view("event"), std::string_view("todo")}) {
    auto items = read_unsent(conn, kind, calendar_id, std::nullopt);
    if (!items) co_return std::unexpected(items.error());
    unsent.insert(unsent.end(), items->begin(), items->end());
    auto held = hold_unsent(conn, kind, calendar_id, std::nullopt);
    if (!held) co_return std::unexpected(held.error());
  }
  // What the server deleted with the folder: every row but the unsent ones and the other rows of their series.
  for (const char* sql :
       {"DELETE FROM events WHERE calendar_id = ?1 AND NOT (dirty = 1 AND deleted = 0) AND uid NOT IN (SELECT uid FROM "
        "events WHERE calendar_id = ?1 AND dirty = 1 AND deleted = 0)",
        "DELETE FROM todos WHERE calendar_id = ?1 AND NOT (dirty = 1 AND deleted = 0)"}) {
    auto dropped = db::execute(conn, sql, calendar_id);
    if (!dropped) co_return fail(dropped.error());
  }
  // The mark, the holds and the deletes take effect together; an error return above leaves them
  // uncommitted.
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return unsent;
}

asio::awaitable<StoreResult<bool>> is_removed_calendar(db::pool::PoolHandle pool, std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  co_return removed(conn->get(), calendar_id);
}

asio::awaitable<StoreResult<std::optional<UnsentItem>>> hold_if_calendar_removed(db::pool::PoolHandle pool,
                                                                                std::string_view kind,
                                                                                std::string calendar_id,
                                                                                std::string key) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto gone = removed(conn->get(), calendar_id);
  if (!gone) co_return std::unexpected(gone.error());
  if (!*gone) co_return std::optional<UnsentItem>{};
  auto items = read_unsent(conn->get(), kind, calendar_id, key);
  if (!items) co_return std::unexpected(items.error());
  auto held = hold_unsent(conn->get(), kind, calendar_id, key);
  if (!held) co_return std::unexpected(held.error());
  // With no unsent row under the key the push is still stopped: the answer is built from the key,
  // as an update with status 0. For an event its id is then the uid, not a row id.
  if (items->empty()) co_return std::optional<UnsentItem>{UnsentItem{key, kind, "update", 0}};
  co_return std::optional<UnsentItem>{items->front()};
}

asio::awaitable<StoreResult<bool>> drop_item_of_removed_calendar(db::pool::PoolHandle pool, std::string_view kind,
                                                                std::string calendar_id, std::string key) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error());
  // Deletes every row under the key, clean ones included, without testing the folder's access
  // level, so the caller must already know that the folder is removed. drop_if_empty makes that
  // test for the folder row alone.
  auto dropped = db::execute(tx->conn(),
                             "DELETE FROM " + table_of(kind) + " WHERE calendar_id = ? AND " + key_column(kind) + " = ?",
                             calendar_id, key);
  if (!dropped) co_return fail(dropped.error());
  auto went = drop_if_empty(tx->conn(), calendar_id);
  if (!went) co_return std::unexpected(went.error());
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return *went;
}

asio::awaitable<StoreResult<bool>> drop_removed_calendar_if_empty(db::pool::PoolHandle pool, std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  co_return drop_if_empty(conn->get(), calendar_id);
}

}  // namespace brimlet::calendar::storage
