#include "calendar/storage/todos.h"

#include "caldav/push_gate.h"
#include "caldav/verdict_rows.h"

#include "calendar/db_failure.h"
#include <unicode/unistr.h>

#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/gone_refusal.h"
#include "calendar/storage/left_out_parts.h"
#include "calendar/storage/push_columns.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::storage";

std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

// Builds the statement once and keeps it for the life of the process. Its placeholders are the
// twenty inserted columns followed by those of admission_condition, and save_todo_on must bind
// them in that order.
const std::string& todo_upsert_sql() {
  // A local save over a tombstone keeps it a tombstone: `deleted` is not written.
  static const std::string gone = caldav::push_gate::refused_as_gone_terms("todos");
  static const std::string sql =
      "INSERT INTO todos (id, calendar_id, account_id, uid, etag, url, summary, description, due, start_date, "
      "location, rrule, exdate, priority, status, completed, ical_data, dirty, created_at, updated_at) VALUES (?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(calendar_id, uid) DO UPDATE SET etag = excluded.etag, url = excluded.url, "
      "summary = excluded.summary, description = excluded.description, due = excluded.due, "
      "start_date = excluded.start_date, location = excluded.location, rrule = excluded.rrule, "
      "exdate = excluded.exdate, priority = excluded.priority, status = excluded.status, "
      "completed = excluded.completed, ical_data = excluded.ical_data, dirty = excluded.dirty, "
      "updated_at = excluded.updated_at, "
      "last_known_etag = CASE WHEN excluded.dirty = 1 THEN COALESCE(todos.etag, todos.last_known_etag) ELSE NULL END, "
      // A row refused as gone that takes the server's copy is a clean row: the refusal was told and is over.
      "push_status = CASE WHEN excluded.dirty = 1 OR " + gone + " THEN NULL ELSE todos.push_status END, "
      "push_refused_status = CASE WHEN excluded.dirty = 0 AND " + gone + " THEN NULL ELSE "
      "todos.push_refused_status END, "
      // A read of the server's copy replaces an out-of-date one; a local edit leaves it out of date.
      "out_of_date = CASE WHEN excluded.dirty = 1 THEN todos.out_of_date ELSE 0 END "
      "WHERE " + admission_condition("todos");
  return sql;
}

}  // namespace

namespace {

StoreResult<std::string> save_todo_on(db::Connection& conn, const TodoValues& t) {
  const auto instant = now();
  const std::string stamp = stamp_text(instant);
  // The cutoff lies 300 seconds back: a save at 12:00:00 passes 11:55:00 to the admission
  // condition.
  const std::string cutoff = stamp_text(instant - std::chrono::seconds{300});
  // A dirty row carries no current ETag; the statement moves the stored one to last_known_etag
  // instead.
  const std::optional<std::string> etag = t.dirty ? std::nullopt : t.etag;
  auto stmt = conn.prepare(db::Cached{todo_upsert_sql()});
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(new_row_id(), t.calendar_id, t.account_id, t.uid, etag, t.url, t.summary, t.description, t.due,
                 t.start_date, t.location, t.rrule, t.exdate, t.priority,
                 t.status ? lower(*t.status) : std::string("needs-action"), t.completed, t.ical_data, t.dirty, stamp,
                 stamp, t.read_at, t.read_at, cutoff, t.read_at, t.read_at);
  auto changed = stmt->run();
  if (!changed) return fail(changed.error());
  // Runs after a server copy with a known read time was really written; a refused payload must not
  // make rows in other calendars give way.
  if (!t.dirty && t.read_at && *changed > 0) {
    auto gave_way = give_way_elsewhere_on(conn, "todos", t.account_id, t.calendar_id, t.uid, *t.read_at);
    if (!gave_way) return std::unexpected(std::move(gave_way.error()));
  }
  // Zero changes on a clean save means the admission condition kept the stored row. That is a
  // normal outcome, so it is logged and the save goes on to return the kept row's id.
  if (*changed == 0 && !t.dirty) {
    // As for events: a kept clean row is a copy another pull wrote after this payload was read, not a user's edit.
    auto kept = db::query_int(conn, db::Cached{"SELECT dirty FROM todos WHERE calendar_id = ? AND uid = ?"},
                              t.calendar_id, t.uid);
    // This query picks the log level and nothing else: if it fails, the warning is written and the
    // save still continues.
    if (!kept || kept->value_or(0) != 0)
      logging::warn(kTarget,
                    "[Sync] pull payload skip — 로컬 dirty 행 보호(미-push 편집 추정) calendar_id={} uid={} excluded_etag={}",
                    t.calendar_id, t.uid, t.etag ? *t.etag : std::string("None"));
    else
      logging::debug(kTarget, "[Sync] pull payload skip — 이 payload 이후 기록된 사본 유지 calendar_id={} uid={}",
                     t.calendar_id, t.uid);
  }
  // The id has to be read back, because on a conflict the row keeps its old id and the one
  // generated above is dropped.
  auto ids = db::query_texts(conn, db::Cached{"SELECT id FROM todos WHERE calendar_id = ? AND uid = ?"},
                             t.calendar_id, t.uid);
  if (!ids) return fail(ids.error());
  if (ids->empty()) return std::unexpected(std::string("query returned no rows"));
  return ids->front();
}

}  // namespace

StoreResult<std::string> save_todo_on_conn(db::Connection& conn, const TodoValues& todo) { return save_todo_on(conn, todo); }

asio::awaitable<StoreResult<std::string>> save_todo(db::pool::PoolHandle pool, TodoValues t) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  co_return save_todo_on(conn->get(), t);
}

asio::awaitable<StoreResult<std::optional<std::string>>> todo_edit_version(db::pool::PoolHandle pool,
                                                                          std::string row_id) {
  auto version = co_await db::row_version(std::move(pool), kTodoEditVersion, std::move(row_id));
  co_return version;
}

asio::awaitable<StoreResult<db::EditSave>> save_edit_of_todo(db::pool::PoolHandle pool, std::string row_id,
                                                             std::string version, TodoValues todo) {
  // The version holds the row's calendar and UID: a row moved elsewhere is no longer the one the edit was made on.
  auto saved = co_await db::save_edit_at_version(std::move(pool), kTodoEditVersion, std::move(row_id),
                                                 std::move(version),
                                                 [&todo](db::Connection& conn) -> std::expected<void, std::string> {
                                                   auto row = save_todo_on(conn, todo);
                                                   if (!row) return std::unexpected(std::move(row.error()));
                                                   return {};
                                                 });
  co_return saved;
}

// An error in one save returns before the commit, so the ids are handed out just when the whole
// batch is stored. An empty list commits nothing and gives an empty result.
asio::awaitable<StoreResult<std::vector<std::string>>> save_todos_together(db::pool::PoolHandle pool,
                                                                         std::vector<TodoValues> todos) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error());
  std::vector<std::string> ids;
  for (const auto& todo : todos) {
    auto saved = save_todo_on(tx->conn(), todo);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    ids.push_back(std::move(*saved));
  }
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return ids;
}

// A missing row gives an empty optional, not an error. The text is returned exactly as stored,
// which the equality test in the compare-and-set steps depends on.
asio::awaitable<StoreResult<std::optional<std::string>>> get_todo_updated_at(db::pool::PoolHandle pool, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto rows = db::query_texts(conn->get(), "SELECT updated_at FROM todos WHERE id = ?", id);
  if (!rows) co_return fail(rows.error());
  if (rows->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(rows->front());
}

asio::awaitable<StoreResult<void>> hard_delete_deleted_todo(db::pool::PoolHandle pool, std::string id) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return fail(tx.error());
  // Must come before the delete: the call is given only the row id, so the UID it looks for
  // elsewhere has to be read while the row still exists.
  auto reread = reread_copies_holding_row_on(tx->conn(), "todos", id);
  if (!reread) co_return reread;
  auto done = db::execute(tx->conn(), "DELETE FROM todos WHERE id = ?", id);
  if (!done) co_return fail(done.error());
  auto committed = tx->commit();
  if (!committed) co_return fail(committed.error());
  co_return StoreResult<void>{};
}

namespace {

// Runs a caller's UPDATE whose four placeholders must be, in order, the ETag, the new updated_at,
// the id and the updated_at the push read. The sql reference has to outlive the suspensions here,
// which the caller's static string does.
asio::awaitable<StoreResult<bool>> stamp_todo_cas(db::pool::PoolHandle pool, const std::string& sql, std::string id,
                                                  std::string read_updated_at, std::optional<std::string> etag) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto done = db::execute(conn->get(), sql, etag, now_text(), id, read_updated_at);
  if (!done) co_return fail(done.error());
  // If the push read the row at T1 and an edit set updated_at to T2, the WHERE clause matches
  // nothing and the result is false. A row deleted meanwhile ends the same way.
  if (*done == 0) {
    logging::info(kTarget, "[CalDAV] todo etag stamp 보류 — push 중 행 변경(재편집/삭제 경합) 감지: id={}", id);
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<StoreResult<bool>> set_todo_etag_cas(db::pool::PoolHandle pool, std::string id,
                                                     std::string read_updated_at, std::optional<std::string> etag) {
  // A null ETag keeps the stored one. The dirty flag is not touched by this statement.
  static const std::string sql = "UPDATE todos SET etag = COALESCE(?, etag), updated_at = ? WHERE id = ? AND updated_at = ?";
  auto stamped = co_await stamp_todo_cas(std::move(pool), sql, std::move(id), std::move(read_updated_at), std::move(etag));
  co_return stamped;
}

// On a conflict the existing row keeps its id, etag and url, and the values passed in for those
// are ignored; it is just marked deleted and dirty with a new updated_at.
asio::awaitable<StoreResult<void>> insert_todo_delete_tombstone(db::pool::PoolHandle pool, std::string calendar_id,
                                                                std::string account_id, std::string uid,
                                                                std::optional<std::string> etag,
                                                                std::optional<std::string> url) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  const std::string now = now_text();
  auto done = db::execute(conn->get(),
                          "INSERT INTO todos (id, calendar_id, account_id, uid, etag, url, status, deleted, dirty, "
                          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'needs-action', 1, 1, ?, ?) "
                          "ON CONFLICT(calendar_id, uid) DO UPDATE SET deleted = 1, dirty = 1, "
                          "updated_at = excluded.updated_at",
                          new_row_id(), calendar_id, account_id, uid, etag, url, now, now);
  if (!done) co_return fail(done.error());
  co_return StoreResult<void>{};
}

// Applies a server-won verdict to the row if its updated_at is still the one read. On false
// nothing was claimed, so a caller that means to store the server's copy has to check the result
// first.
StoreResult<bool> claim_server_wins_todo_on(db::Connection& conn, const std::string& id,
                                            const std::string& read_updated_at,
                                            const std::optional<std::string>& copy_etag) {
  const caldav::push_machine::Verdict verdict{caldav::push_machine::Verdict::Kind::server_won, copy_etag};
  auto done = caldav::verdict_rows::apply_to_row_on(conn, caldav::unanswered_put::Rows::todo, id, read_updated_at, verdict);
  if (!done) return std::unexpected(done.error());
  if (!*done) logging::info(kTarget, "[CalDAV] todo server-wins 클레임 보류 — push 왕복 중 재편집 감지(id={})", id);
  return *done;
}

// Claims without a copy ETag, for callers that store no server copy in the same transaction.
asio::awaitable<StoreResult<bool>> claim_server_wins_todo(db::pool::PoolHandle pool, std::string id,
                                                          std::string read_updated_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  co_return claim_server_wins_todo_on(conn->get(), id, read_updated_at);
}

}  // namespace brimlet::calendar::storage
