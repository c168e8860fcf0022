/*
 * Carries out the database side of moving an event or to-do between calendars. A caller can learn
 * whether a push of the item is on its way or still owed, and later have the rows given their new
 * calendar and URL through the push machine's verdict. The functions that take a `db::Connection`
 * open no transaction, so statements that must land together need the caller's; the coroutines
 * take their connections from the pool. The `unsettled_moves` table links the steps: an entry is
 * keyed by source calendar and UID and goes when the rows are re-homed or it is forgotten.
 */
#include "calendar/storage/move_state.h"

#include <fmt/format.h>

#include "caldav/verdict_rows.h"
#include "calendar/db_failure.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/left_out_parts.h"
#include "calendar/storage/push_columns.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {
namespace {

// Reads the push columns `any_in_flight` judges by. `sql` must select status, attempts and last
// push time in that order, with two placeholders when `b` is given and one when it is not. No
// matching row gives an empty vector, not an error.
StoreResult<std::vector<PushTriple>> triples(db::Connection& conn, const char* sql, const std::string& a,
                                             const std::optional<std::string>& b) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, a);
  if (b) stmt->bind(2, *b);
  std::vector<PushTriple> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back({stmt->column_optional_text(0), stmt->column_int(1), stmt->column_optional_text(2)});
  }
  return out;
}

std::string scan_time(std::chrono::sys_seconds now) {
  return stamp_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
}

}  // namespace

// A push in flight is looked for first and ends the search; only then is the pending list read.
// `MoveClean` means neither was found. The two reads are separate, so a change between them is
// possible.
asio::awaitable<StoreResult<MovePushState<PendingPushEvent>>> event_move_push_state(db::pool::PoolHandle pool,
                                                                                  std::string account_id,
                                                                                  std::string calendar_id,
                                                                                  std::string uid,
                                                                                  std::chrono::sys_seconds now) {
  {
    // The block gives the connection back before `list_pending_push_events` is called with the
    // same pool; held across that call, it would be one fewer for the pool to hand out.
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    // There is no filter on `deleted`: a tombstone whose delete is on its way holds the move up as
    // an edit does.
    auto rows = triples(conn->get(),
                        "SELECT push_status, COALESCE(push_attempts, 0), last_push_at FROM events WHERE calendar_id = ? AND uid = ?",
                        calendar_id, uid);
    if (!rows) co_return std::unexpected(rows.error());
    if (any_in_flight(now, *rows)) co_return MovePushState<PendingPushEvent>{MoveInFlight{}};
  }
  auto pending = co_await list_pending_push_events(pool, account_id, scan_time(now), caldav::push_gate::PushScanMode::Manual);
  if (!pending) co_return std::unexpected(pending.error());
  // The UID alone does not identify the entry, as the same UID may stand in two calendars of the
  // account.
  for (auto& entry : pending->entries)
    if (entry.calendar_id == calendar_id && entry.uid == uid) co_return MovePushState<PendingPushEvent>{std::move(entry)};
  co_return MovePushState<PendingPushEvent>{MoveClean{}};
}

// Asks about a single row by its id, where the event form asks about all rows sharing a calendar
// and UID.
asio::awaitable<StoreResult<MovePushState<PendingPushTodo>>> todo_move_push_state(db::pool::PoolHandle pool,
                                                                                std::string account_id,
                                                                                std::string todo_id,
                                                                                std::chrono::sys_seconds now) {
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(conn.error());
    auto rows = triples(conn->get(), "SELECT push_status, COALESCE(push_attempts, 0), last_push_at FROM todos WHERE id = ?",
                        todo_id, std::nullopt);
    if (!rows) co_return std::unexpected(rows.error());
    if (any_in_flight(now, *rows)) co_return MovePushState<PendingPushTodo>{MoveInFlight{}};
  }
  auto pending = co_await list_pending_push_todos(pool, account_id, scan_time(now), caldav::push_gate::PushScanMode::Manual);
  if (!pending) co_return std::unexpected(pending.error());
  for (auto& entry : pending->entries)
    if (entry.id == todo_id) co_return MovePushState<PendingPushTodo>{std::move(entry)};
  co_return MovePushState<PendingPushTodo>{MoveClean{}};
}

// Matches on calendar and UID alone, so tombstones and unsent edits at the target go too. The rows
// being moved must not be in `target_calendar_id` yet, or they would be deleted with the rest.
StoreResult<std::int64_t> delete_stale_rows_at_move_target(db::Connection& conn, const std::string& target_calendar_id,
                                                           const std::string& uid, ItemKind kind) {
  const char* sql = kind == ItemKind::event ? "DELETE FROM events WHERE calendar_id = ? AND uid = ?"
                                            : "DELETE FROM todos WHERE calendar_id = ? AND uid = ?";
  auto done = db::execute(conn, sql, target_calendar_id, uid);
  if (!done) return fail(done.error());
  return *done;
}

// Forms one verdict for the move, applies it key by key, then settles what the old place left
// behind. On an error the earlier statements have already run, and it takes the caller's rollback
// to undo them.
StoreResult<std::int64_t> rehome_moved_rows(db::Connection& conn, ItemKind kind, const std::string& source_calendar_id,
                                            const std::string& uid, const std::string& target_calendar_id,
                                            const std::string& target_url, const std::optional<std::string>& etag,
                                            MovedCopy moved) {
  // How the rows stand on the moved copy is the push machine's; the rows of a to-do's resource are one per id.
  const auto verdict = caldav::push_machine::moved_to(etag, moved == MovedCopy::known_ours);
  const caldav::verdict_rows::Place place{target_calendar_id, target_url};
  const char* table = kind == ItemKind::event ? "events" : "todos";
  // An event series is one key, found by calendar and UID; a to-do resource needs a key per row.
  // To-do rows t1 and t2 under one UID give two keys, and the result is the sum of what each took.
  std::vector<caldav::unanswered_put::Key> keys;
  if (kind == ItemKind::event) {
    keys.push_back({caldav::unanswered_put::Rows::event_series, source_calendar_id, uid});
  } else {
    // The ids are collected before any row is written, because applying the verdict moves rows out
    // of the source calendar this query searches.
    auto ids = db::query_texts(conn, fmt::format("SELECT id FROM {} WHERE calendar_id = ? AND uid = ?", table),
                               source_calendar_id, uid);
    if (!ids) return fail(ids.error());
    for (auto& id : *ids) keys.push_back({caldav::unanswered_put::Rows::todo, std::move(id), {}});
  }
  std::int64_t written = 0;
  for (const auto& key : keys) {
    auto applied = caldav::verdict_rows::apply_on(conn, key, verdict, {}, now_text(), std::nullopt, place);
    if (!applied) return std::unexpected(applied.error());
    written += applied->taken;
  }
  // The item's row left the source: another client's copy there still holding its UID is the item the server holds
  // in that calendar now, listed once that copy is read again.
  if (source_calendar_id != target_calendar_id) {
    auto reread = reread_copies_holding_on(conn, source_calendar_id, {uid});
    if (!reread) return std::unexpected(std::move(reread.error()));
  }
  auto settled = db::execute(conn, "DELETE FROM unsettled_moves WHERE calendar_id = ? AND uid = ?", source_calendar_id,
                             uid);
  if (!settled) return fail(settled.error());
  return written;
}

// Only tombstones count: a live row with a push on its way does not make this true, and without a
// tombstone the list is empty and the answer false.
StoreResult<bool> delete_in_flight_on(db::Connection& conn, ItemKind kind, const std::string& calendar_id,
                                      const std::string& uid, std::chrono::sys_seconds now) {
  auto rows = triples(conn,
                      kind == ItemKind::event
                          ? "SELECT push_status, COALESCE(push_attempts, 0), last_push_at FROM events WHERE calendar_id = ? "
                            "AND uid = ? AND deleted = 1"
                          : "SELECT push_status, COALESCE(push_attempts, 0), last_push_at FROM todos WHERE calendar_id = ? "
                            "AND uid = ? AND deleted = 1",
                      calendar_id, uid);
  if (!rows) return std::unexpected(rows.error());
  return any_in_flight(now, *rows);
}

StoreResult<bool> holds_rows_of(db::Connection& conn, ItemKind kind, const std::string& calendar_id,
                                const std::string& uid) {
  auto here = db::query_bool(conn,
                             kind == ItemKind::event
                                 ? "SELECT EXISTS (SELECT 1 FROM events WHERE calendar_id = ? AND uid = ?)"
                                 : "SELECT EXISTS (SELECT 1 FROM todos WHERE calendar_id = ? AND uid = ?)",
                             calendar_id, uid);
  if (!here) return fail(here.error());
  return *here;
}

StoreResult<std::optional<std::int64_t>> take_rows_to_move_target(db::Connection& conn, ItemKind kind,
                                                                  const std::string& source_calendar_id,
                                                                  const std::string& uid,
                                                                  const std::string& target_calendar_id,
                                                                  const std::string& target_url,
                                                                  const std::optional<std::string>& etag,
                                                                  MovedCopy moved) {
  // This check must stay ahead of the clearing, which cannot tell stale rows from rows already
  // re-homed. It holds for the writes below only within the same transaction.
  auto here = holds_rows_of(conn, kind, source_calendar_id, uid);
  if (!here) return std::unexpected(std::move(here.error()));
  if (!*here) return std::optional<std::int64_t>();
  auto cleared = delete_stale_rows_at_move_target(conn, target_calendar_id, uid, kind);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  auto rehomed = rehome_moved_rows(conn, kind, source_calendar_id, uid, target_calendar_id, target_url, etag, moved);
  if (!rehomed) return std::unexpected(std::move(rehomed.error()));
  // An engaged 0 differs from none: the source held rows, but the verdict took none of them.
  return std::optional<std::int64_t>(*rehomed);
}

// A second move recorded for the same calendar and UID replaces the URL: after target A and then
// B, only B is kept. SQLite accepts this ON CONFLICT clause only with a unique index or primary
// key over the two columns.
asio::awaitable<StoreResult<void>> record_unsettled_move(db::pool::PoolHandle pool, std::string calendar_id,
                                                         std::string uid, std::string target_url) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto done = db::execute(conn->get(),
                          "INSERT INTO unsettled_moves (calendar_id, uid, target_url) VALUES (?, ?, ?) "
                          "ON CONFLICT (calendar_id, uid) DO UPDATE SET target_url = excluded.target_url",
                          calendar_id, uid, target_url);
  if (!done) co_return fail(done.error());
  co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<std::optional<std::string>>> unsettled_move_target(db::pool::PoolHandle pool,
                                                                               std::string calendar_id,
                                                                               std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto found = db::query_texts(conn->get(), "SELECT target_url FROM unsettled_moves WHERE calendar_id = ? AND uid = ?",
                               calendar_id, uid);
  if (!found) co_return fail(found.error());
  // Having no entry is an ordinary answer, kept apart from a failed query.
  if (found->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(found->front());
}

asio::awaitable<StoreResult<std::vector<std::pair<std::string, std::string>>>> unsettled_moves_of(
    db::pool::PoolHandle pool, std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  // Declared after `conn`, the statement is destroyed before it, so it does not outlive its hold
  // on the connection.
  auto stmt = conn->get().prepare("SELECT uid, target_url FROM unsettled_moves WHERE calendar_id = ? ORDER BY uid");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(calendar_id);
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    out.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  co_return out;
}

// Succeeds as well when no entry is there, so it can be repeated.
asio::awaitable<StoreResult<void>> forget_unsettled_move(db::pool::PoolHandle pool, std::string calendar_id,
                                                         std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto done = db::execute(conn->get(), "DELETE FROM unsettled_moves WHERE calendar_id = ? AND uid = ?", calendar_id, uid);
  if (!done) co_return fail(done.error());
  co_return StoreResult<void>{};
}

// True says the moved row still exists, not that anything was cleared: a target without a row of
// `new_uid` also gives true. On false the target has not been touched.
StoreResult<bool> clear_target_for_moved_row(db::Connection& conn, ItemKind kind, const std::string& row_id,
                                             const std::string& target_calendar_id, const std::string& new_uid) {
  auto present = db::query_bool(conn, kind == ItemKind::event ? "SELECT EXISTS (SELECT 1 FROM events WHERE id = ?)"
                                                              : "SELECT EXISTS (SELECT 1 FROM todos WHERE id = ?)",
                                row_id);
  if (!present) return fail(present.error());
  if (!*present) return false;
  // The moved row is still in its source calendar, so clearing the target never takes it.
  auto cleared = delete_stale_rows_at_move_target(conn, target_calendar_id, new_uid, kind);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return true;
}

StoreResult<std::int64_t> remap_sibling_exceptions_for_move(db::Connection& conn, const std::string& target_calendar_id,
                                                            const std::string& target_uid,
                                                            const std::string& source_calendar_id,
                                                            const std::string& source_uid, const std::string& master_id) {
  // Exceptions with an unsent edit lose their URL, clean ones keep it: of x1 (dirty 0) and x2
  // (dirty 1) both take the target's calendar and UID, but only x2's `url` becomes NULL. The row
  // `master_id` is left as it is.
  auto done = db::execute(conn,
                          "UPDATE events SET calendar_id = ?, uid = ?, url = CASE WHEN dirty = 1 THEN NULL ELSE url END, "
                          "updated_at = ? WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NOT NULL AND id != ?",
                          target_calendar_id, target_uid, now_text(), source_calendar_id, source_uid, master_id);
  if (!done) return fail(done.error());
  return *done;
}

// True when the calendar's identity is a guest on the event and not its organizer; an event
// without an organizer can still count. `identity_email` must already be normalized, since only
// the other side of each comparison is. An identity equal to the account's own address gives false
// even when it is listed.
bool is_attendee_copy(const CalendarIdentity& identity, const std::optional<std::string>& organizer,
                      const std::vector<models::EventAttendee>& attendees) {
  if (identity.identity_email == identity.account_email || attendees.empty()) return false;
  for (const auto& a : attendees) {
    if (normalize_identity_email(a.email) != identity.identity_email) continue;
    return !(organizer && normalize_identity_email(*organizer) == identity.identity_email);
  }
  return false;
}

}  // namespace brimlet::calendar::storage
