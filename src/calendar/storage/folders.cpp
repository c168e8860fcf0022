#include "calendar/storage/folders.h"

#include "calendar/db_failure.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/mappers.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {
namespace {

std::string_view filter_sql(TypeFilter filter) {
  return filter == TypeFilter::event ? "calendar_type IN ('event', 'mixed')" : "calendar_type = 'todo'";
}

// The first row's id of an account-scoped lookup, or none.
StoreResult<std::optional<std::string>> first_id(db::Connection& conn, const std::string& sql,
                                                 const std::string& account_id) {
  // The statement must have exactly one placeholder, for the account. Which row comes first is up
  // to its ORDER BY, and finding no row is an empty result, not an error.
  auto rows = db::query_texts(conn, sql, account_id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->front());
}

// Runs one write whose placeholders are, in order, `a` and then, when given, `b`. The strings are
// taken by value so that they live in the coroutine while it waits for a connection.
asio::awaitable<StoreResult<void>> run_one(db::pool::PoolHandle pool, std::string sql, std::string a,
                                           std::optional<std::string> b = std::nullopt) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return fail(stmt.error());
  stmt->bind(1, a);
  if (b) stmt->bind(2, *b);
  auto done = stmt->run();
  if (!done) co_return fail(done.error());
  co_return StoreResult<void>{};
}

}  // namespace

asio::awaitable<StoreResult<std::vector<models::Calendar>>> list_calendars(db::pool::PoolHandle pool,
                                                                          std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  // The default sorts first, then subscriptions after the other calendars, then names without
  // regard to ASCII case.
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT * FROM calendars WHERE account_id = ? ORDER BY is_default DESC, "
      "CASE WHEN calendar_type = 'subscription' THEN 1 ELSE 0 END ASC, name COLLATE NOCASE ASC"});
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(account_id);
  std::vector<models::Calendar> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    // A row that can't be mapped fails the whole listing; a caller never gets a partial list that
    // looks complete.
    auto calendar = calendar_from_row(*stmt);
    if (!calendar) co_return std::unexpected(calendar.error());
    out.push_back(std::move(*calendar));
  }
  co_return out;
}

asio::awaitable<StoreResult<std::string>> save_calendar(db::pool::PoolHandle pool, SaveCalendar f) {
  const std::string now = now_text();
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  // Within an account the URL identifies a calendar, so a renamed one keeps its row id and
  // whatever refers to that id.
  auto existing = db::query_texts(conn->get(), "SELECT id FROM calendars WHERE account_id = ? AND url = ?",
                                  f.account_id, f.url);
  if (!existing) co_return fail(existing.error());
  if (existing->empty()) {
    const std::string id = new_row_id();
    // A new calendar starts visible but not synced; set_calendar_sync or
    // promote_calendar_sync_once turns syncing on. Without a type it becomes mixed, which makes it
    // eligible as the event default.
    auto done = db::execute(
        conn->get(),
        "INSERT INTO calendars (id, account_id, name, color, ctag, url, is_visible, is_sync, calendar_type, timezone, "
        "is_shared, is_shared_owner, owner_email, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, 0, ?, ?, ?, ?, "
        "?, ?, ?)",
        id, f.account_id, f.name, f.color.value_or("#3B82F6"), f.ctag, f.url, f.calendar_type.value_or("mixed"),
        f.timezone, f.is_shared, f.is_shared_owner, f.owner_email, now, now);
    if (!done) co_return fail(done.error());
    co_return id;
  }
  const std::string id = existing->front();
  // Name, ctag and the two sharing flags are overwritten, so an absent ctag clears the stored one.
  // Colour, type, time zone and owner address keep their stored value when the new one is absent.
  // Visibility, sync and default flags are not touched.
  auto done = db::execute(
      conn->get(),
      "UPDATE calendars SET name = ?, ctag = ?, color = COALESCE(?, color), calendar_type = COALESCE(?, "
      "calendar_type), timezone = COALESCE(?, timezone), is_shared = ?, is_shared_owner = ?, owner_email = "
      "COALESCE(?, owner_email), updated_at = ? WHERE id = ?",
      f.name, f.ctag, f.color, f.calendar_type, f.timezone, f.is_shared, f.is_shared_owner, f.owner_email, now, id);
  if (!done) co_return fail(done.error());
  co_return id;
}

// Returns nothing when the calendar is gone, whether deleted here or not there to begin with, and
// otherwise the number of unpushed rows that kept it.
asio::awaitable<StoreResult<std::optional<std::int64_t>>> delete_calendar_unless_unpushed(db::pool::PoolHandle pool,
                                                                                          std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  // Check and delete are one statement, so no edit can be stored between them and be lost. Rows
  // already marked deleted don't hold the calendar back, even when that deletion is still
  // unpushed. ?1 is bound once and used in all three places.
  auto deleted = db::execute(
      conn->get(),
      "DELETE FROM calendars WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM events WHERE calendar_id = ?1 AND dirty = 1 "
      "AND deleted = 0) AND NOT EXISTS (SELECT 1 FROM todos  WHERE calendar_id = ?1 AND dirty = 1 AND deleted = 0)",
      calendar_id);
  if (!deleted) co_return fail(deleted.error());
  if (*deleted > 0) co_return std::optional<std::int64_t>();
  // No row deleted can mean a missing calendar or a refused delete; this lookup tells them apart.
  auto present = db::query_int(conn->get(), "SELECT 1 FROM calendars WHERE id = ?", calendar_id);
  if (!present) co_return fail(present.error());
  if (!*present) co_return std::optional<std::int64_t>();
  std::int64_t pending = 0;
  for (const char* sql : {"SELECT COUNT(*) FROM events WHERE calendar_id = ? AND dirty = 1 AND deleted = 0",
                          "SELECT COUNT(*) FROM todos WHERE calendar_id = ? AND dirty = 1 AND deleted = 0"}) {
    auto n = db::query_int(conn->get(), sql, calendar_id);
    if (!n) co_return fail(n.error());
    pending += n->value_or(0);
  }
  co_return std::optional<std::int64_t>(std::max<std::int64_t>(pending, 1));
}

asio::awaitable<StoreResult<void>> ensure_default_calendar(db::pool::PoolHandle pool, std::string account_id) {
  auto events = co_await ensure_default_event_calendar(pool, account_id);
  if (!events) co_return events;
  auto todos = co_await ensure_default_todo_calendar(pool, account_id);
  co_return todos;
}

asio::awaitable<StoreResult<void>> ensure_default_event_calendar(db::pool::PoolHandle pool, std::string account_id) {
  std::optional<std::string> chosen;
  bool assign = false;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    // A calendar whose URL ends in /Default/ takes the flag even from another calendar that holds
    // it now. LIKE ignores ASCII case in SQLite by default, so /default/ matches too.
    auto named = first_id(conn->get(),
                          "SELECT id FROM calendars WHERE account_id = ? AND url LIKE '%/Default/' AND calendar_type "
                          "IN ('event', 'mixed') AND access_level <> 'removed' ORDER BY created_at ASC LIMIT 1",
                          account_id);
    if (!named) co_return std::unexpected(named.error());
    if (*named) {
      chosen = *named;
      assign = true;
    } else {
      auto defaults = db::query_int(conn->get(),
                                    "SELECT COUNT(*) FROM calendars WHERE account_id = ? AND is_default = 1 AND "
                                    "calendar_type IN ('event', 'mixed')",
                                    account_id);
      if (!defaults) co_return fail(defaults.error());
      // Without such a URL, an existing default stands.
      if (defaults->value_or(0) > 0) co_return StoreResult<void>{};
      // No calendar of the group holds the flag at this point, so a single update is enough and
      // nothing has to be cleared. An account with no eligible calendar is left as it is, which
      // counts as success.
      auto oldest = first_id(conn->get(),
                             "SELECT id FROM calendars WHERE account_id = ? AND calendar_type IN ('event', 'mixed') "
                             "AND access_level <> 'removed' ORDER BY created_at ASC LIMIT 1",
                             account_id);
      if (!oldest) co_return std::unexpected(oldest.error());
      if (!*oldest) co_return StoreResult<void>{};
      auto done = db::execute(conn->get(), "UPDATE calendars SET is_default = 1, updated_at = ? WHERE id = ?",
                              now_text(), **oldest);
      if (!done) co_return fail(done.error());
      co_return StoreResult<void>{};
    }
  }
  // The pooled connection is back before the switch takes one of its own.
  if (assign) {
    auto done = co_await assign_default_in_group(pool, account_id, *chosen, TypeFilter::event);
    co_return done;
  }
  co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<void>> ensure_default_todo_calendar(db::pool::PoolHandle pool, std::string account_id) {
  std::optional<std::string> chosen;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    // Tried from strongest to weakest, and the oldest match of the first condition that finds one
    // wins; the empty condition accepts any remaining list. With a list named Tasks and another,
    // Work, holding the flag, the second condition already picks Tasks, so the flag moves.
    for (const char* condition : {" AND url LIKE '%/default_tasks/'", " AND name = 'Tasks'", " AND is_default = 1", ""}) {
      auto found = first_id(conn->get(),
                            std::string("SELECT id FROM calendars WHERE account_id = ? AND calendar_type = 'todo' AND "
                                        "is_shared = 0 AND access_level <> 'removed'") +
                                condition + " ORDER BY created_at ASC LIMIT 1",
                            account_id);
      if (!found) co_return std::unexpected(found.error());
      if (*found) {
        chosen = *found;
        break;
      }
    }
    if (!chosen) {
      // Only shared or removed lists, or none, are left here, so a flag still set on one of them
      // is taken away.
      auto done = db::execute(conn->get(),
                              "UPDATE calendars SET is_default = 0, updated_at = ? WHERE account_id = ? AND "
                              "calendar_type = 'todo' AND is_default = 1",
                              now_text(), account_id);
      if (!done) co_return fail(done.error());
      co_return StoreResult<void>{};
    }
  }
  auto done = co_await assign_default_in_group(pool, account_id, *chosen, TypeFilter::todo);
  co_return done;
}

asio::awaitable<StoreResult<void>> assign_default_in_group(db::pool::PoolHandle pool, std::string account_id,
                                                           std::string calendar_id, TypeFilter filter) {
  const std::string now = now_text();
  // The immediate transaction takes SQLite's write lock before the first update, and the single
  // commit means readers never see the group between defaults.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error());
  auto cleared = db::execute(tx->conn(),
                             std::string("UPDATE calendars SET is_default = 0, updated_at = ?\n"
                                         "WHERE account_id = ? AND id != ? AND is_default = 1 AND ") +
                                 std::string(filter_sql(filter)),
                             now, account_id, calendar_id);
  if (!cleared) co_return fail(cleared.error());
  // The is_default = 0 condition leaves updated_at alone when the calendar is already the default,
  // so repeated calls don't make the row look changed.
  auto set = db::execute(tx->conn(), "UPDATE calendars SET is_default = 1, updated_at = ?\nWHERE id = ? AND is_default = 0",
                         now, calendar_id);
  if (!set) co_return fail(set.error());
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return StoreResult<void>{};
}

// Unlike set_calendar_sync, this turns syncing on and keeps the stored ctag.
asio::awaitable<StoreResult<void>> promote_calendar_sync_once(db::pool::PoolHandle pool, std::string calendar_id) {
  auto done = co_await run_one(pool, "UPDATE calendars SET is_sync = 1, updated_at = ? WHERE id = ?", now_text(),
                               calendar_id);
  co_return done;
}

asio::awaitable<StoreResult<void>> set_calendar_sync(db::pool::PoolHandle pool, std::string calendar_id, bool enabled) {
  // Switching on also drops the stored ctag, so a later comparison with the server's value can't
  // find the calendar unchanged. Switching off keeps it.
  const char* sql = enabled ? "UPDATE calendars SET is_sync = 1, ctag = NULL, updated_at = ? WHERE id = ?"
                            : "UPDATE calendars SET is_sync = 0, updated_at = ? WHERE id = ?";
  auto done = co_await run_one(pool, sql, now_text(), calendar_id);
  co_return done;
}

asio::awaitable<StoreResult<std::optional<CalendarIdentity>>> calendar_identity_email(db::pool::PoolHandle pool,
                                                                                      std::string calendar_id,
                                                                                      std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  // The account drives the query and the calendar is joined loosely: an unknown account gives no
  // result, while an unknown calendar still gives a row with null sharing columns, which is then
  // resolved as not shared and without an owner address.
  auto stmt = conn->get().prepare(
      "SELECT a.email, c.is_shared, c.owner_email FROM accounts a LEFT JOIN calendars c ON c.id = ? WHERE a.id = ?");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(calendar_id, account_id);
  auto row = stmt->step();
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<CalendarIdentity>();
  const bool shared = stmt->column_optional_int(1).value_or(0) != 0;
  co_return std::optional<CalendarIdentity>(
      resolve_calendar_identity(shared, stmt->column_optional_text(2), stmt->column_text(0)));
}

}  // namespace brimlet::calendar::storage
