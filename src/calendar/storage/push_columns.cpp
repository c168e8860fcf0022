/*
 * Reads and writes the columns that follow an item through a push: in-flight mark, ETag, edit
 * stamp and tombstone. The `updated_at` stamps read from the rows come back with the push's
 * outcome, so that a row edited meanwhile can be told from the one that was sent. This works
 * because marking a row in flight leaves `updated_at` alone, while a soft delete renews it. The
 * same columns feed the PUT precondition and the in-flight test.
 */
#include "calendar/storage/push_columns.h"

#include "calendar/db_failure.h"
#include "caldav/push_gate.h"
#include "caldav/verdict_rows.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::storage";

// Runs one statement on a connection of its own, given back when the coroutine ends. The text and
// arguments are taken by value because the frame must keep them alive while it waits for that
// connection.
template <typename... Args>
asio::awaitable<StoreResult<std::int64_t>> run_update(db::pool::PoolHandle pool, std::string sql, Args... args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto done = db::execute(conn->get(), sql, args...);
  if (!done) co_return fail(done.error());
  co_return *done;
}

}  // namespace

// Tombstones are left out, so a deleted row has no stamp here to be compared later.
asio::awaitable<StoreResult<std::vector<RowStamp>>> get_event_rows_updated_at(db::pool::PoolHandle pool,
                                                                             std::string calendar_id, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  auto stmt = conn->get().prepare("SELECT id, updated_at FROM events WHERE calendar_id = ? AND uid = ? AND deleted = 0");
  if (!stmt) co_return fail(stmt.error());
  stmt->bind_all(calendar_id, uid);
  std::vector<RowStamp> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return fail(row.error());
    if (!*row) break;
    out.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
  co_return out;
}

// Marks all rows of the series, tombstones included, as nothing filters on `deleted`.
asio::awaitable<StoreResult<void>> mark_push_inflight_events(db::pool::PoolHandle pool, std::string calendar_id,
                                                             std::string uid) {
  auto done = co_await run_update(pool, "UPDATE events SET push_status = ?, last_push_at = ? WHERE calendar_id = ? AND uid = ?",
                                  std::string("pending"), in_flight_mark_now(), calendar_id, uid);
  if (!done) co_return std::unexpected(done.error());
  co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<void>> renew_push_inflight_events(db::pool::PoolHandle pool, std::string calendar_id,
                                                              std::string uid, std::string own_mark) {
  // IS treats NULL as a value: for a row with both columns NULL the inner test is false, NOT makes
  // it true, and the row is marked; with = the test would be NULL and the row skipped. A row still
  // pending under `own_mark` is left as it is.
  auto done = co_await run_update(pool,
                                  "UPDATE events SET push_status = ?1, last_push_at = ?2 WHERE calendar_id = ?3 AND "
                                  "uid = ?4 AND NOT (push_status IS ?1 AND last_push_at IS ?5)",
                                  std::string("pending"), in_flight_mark_now(), calendar_id, uid, own_mark);
  if (!done) co_return std::unexpected(done.error());
  co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<void>> mark_push_inflight_todo(db::pool::PoolHandle pool, std::string todo_id) {
  auto done = co_await run_update(pool, "UPDATE todos SET push_status = ?, last_push_at = ? WHERE id = ?",
                                  std::string("pending"), in_flight_mark_now(), todo_id);
  if (!done) co_return std::unexpected(done.error());
  co_return StoreResult<void>{};
}

asio::awaitable<StoreResult<caldav::verdict_rows::Applied>> record_push_outcome(
    db::pool::PoolHandle pool, caldav::unanswered_put::Key key, caldav::push_machine::Verdict verdict,
    caldav::verdict_rows::ReadRows read, std::optional<std::string> text) {
  // This count and the flag below must be taken before `verdict` and `read` are moved from.
  const auto read_count = static_cast<std::int64_t>(read.rows.size());
  const bool stamps = verdict.kind == caldav::push_machine::Verdict::Kind::acknowledged;
  auto applied = co_await caldav::verdict_rows::apply(std::move(pool), key, std::move(verdict), std::move(read),
                                                      now_text(), std::move(text));
  if (!applied) co_return std::unexpected(applied.error());
  // With three rows read and one edited on the way, `stamped` is 2, below 3, and the gap is
  // logged. The outcome is returned either way.
  if (stamps && applied->stamped < read_count)
    logging::info(kTarget, "[CalDAV] etag stamp 보류 — push 중 행 변경(재편집/삭제 경합) 감지: {} {}", key.first, key.second);
  co_return *applied;
}

caldav::verdict_rows::ReadRows read_rows(const std::vector<RowStamp>& stamps) {
  caldav::verdict_rows::ReadRows read;
  for (const auto& stamp : stamps) read.rows.emplace_back(stamp.id, stamp.updated_at);
  return read;
}

asio::awaitable<StoreResult<void>> mark_rows_out_of_date(db::pool::PoolHandle pool, std::string table,
                                                         std::vector<std::string> ids) {
  // A table name cannot be bound and is joined into the SQL, so only these two get through;
  // another name writes nothing and still returns success.
  if (table != "events" && table != "todos") co_return StoreResult<void>{};
  const std::string sql = "UPDATE " + table + " SET out_of_date = 1 WHERE id = ?";
  // Each id is a separate statement on its own connection, so after an error the ids before it
  // stay marked.
  for (const auto& id : ids) {
    auto done = co_await run_update(pool, sql, id);
    if (!done) co_return std::unexpected(done.error());
  }
  co_return StoreResult<void>{};
}

// Claims row by row, each against the `updated_at` in its stamp. True means at least one row was
// claimed: with two stamps and one row edited since, the result is true and the edited row is only
// logged.
StoreResult<bool> claim_server_wins_events_on(db::Connection& conn, const std::vector<RowStamp>& stamps,
                                              const std::optional<std::string>& copy_etag) {
  bool claimed = false;
  const caldav::push_machine::Verdict verdict{caldav::push_machine::Verdict::Kind::server_won, copy_etag};
  for (const auto& stamp : stamps) {
    auto done = caldav::verdict_rows::apply_to_row_on(conn, caldav::unanswered_put::Rows::event_series, stamp.id,
                                                      stamp.updated_at, verdict);
    if (!done) return std::unexpected(done.error());
    if (*done)
      claimed = true;
    else
      logging::info(kTarget, "[CalDAV] server-wins 클레임 보류 — push 왕복 중 재편집 감지(id={})", stamp.id);
  }
  return claimed;
}

asio::awaitable<StoreResult<bool>> claim_server_wins_events(db::pool::PoolHandle pool, std::vector<RowStamp> stamps) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  co_return claim_server_wins_events_on(conn->get(), stamps);
}

// The row stays as a dirty tombstone, and its new `updated_at` no longer matches a stamp read
// earlier. The instances go in a second step on another connection, so an error can come back
// after the row is marked.
asio::awaitable<StoreResult<void>> soft_delete_event(db::pool::PoolHandle pool, std::string event_id) {
  auto done = co_await run_update(pool, "UPDATE events SET deleted = 1, dirty = 1, updated_at = ? WHERE id = ?",
                                  now_text(), event_id);
  if (!done) co_return std::unexpected(done.error());
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(conn.error());
  co_return delete_instances_for_event_on_conn(conn->get(), event_id);
}

asio::awaitable<StoreResult<void>> delete_calendar_alerts_for_event(db::pool::PoolHandle pool, std::string event_id,
                                                                    bool only_snoozed) {
  const char* sql = only_snoozed ? "DELETE FROM calendar_alerts WHERE event_id = ? AND state = 'snoozed'"
                                 : "DELETE FROM calendar_alerts WHERE event_id = ?";
  auto done = co_await run_update(pool, sql, event_id);
  if (!done) co_return std::unexpected(done.error());
  co_return StoreResult<void>{};
}

// Never reports an error: a failed read is logged and, like a missing row, gives `fallback`.
// `query` must take the row id as its one parameter and select etag, push_status and
// last_known_etag in that order, as they are read by position.
asio::awaitable<caldav::client::IpcPutPre> row_put_precondition(db::pool::PoolHandle pool, std::string query,
                                                               std::string row_id) {
  using caldav::client::IpcPutPre;
  const IpcPutPre fallback{std::nullopt, IpcPutPre::FromPrevious{}};
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kTarget, "[caldav precondition] 조회 실패 — 종전 동작으로: id={} err={}", row_id, conn.error().text());
    co_return fallback;
  }
  auto stmt = conn->get().prepare(query);
  if (!stmt) {
    logging::warn(kTarget, "[caldav precondition] 조회 실패 — 종전 동작으로: id={} err={}", row_id, stmt.error().text());
    co_return fallback;
  }
  stmt->bind_all(row_id);
  auto row = stmt->step();
  if (!row) {
    logging::warn(kTarget, "[caldav precondition] 조회 실패 — 종전 동작으로: id={} err={}", row_id, row.error().text());
    co_return fallback;
  }
  if (!*row) co_return fallback;
  co_return caldav::client::precondition_of_row(stmt->column_optional_text(0), stmt->column_optional_text(1),
                                                stmt->column_optional_text(2));
}

asio::awaitable<caldav::client::IpcPutPre> event_put_precondition(db::pool::PoolHandle pool, std::string event_id) {
  auto pre = co_await row_put_precondition(pool, "SELECT etag, push_status, last_known_etag FROM events WHERE id = ?", event_id);
  co_return pre;
}

asio::awaitable<caldav::client::IpcPutPre> todo_put_precondition(db::pool::PoolHandle pool, std::string todo_id) {
  auto pre = co_await row_put_precondition(pool, "SELECT etag, push_status, last_known_etag FROM todos WHERE id = ?", todo_id);
  co_return pre;
}

// One row in flight is enough, and any other gate verdict counts as not in flight. An empty list
// gives false.
bool any_in_flight(std::chrono::sys_seconds now, const std::vector<PushTriple>& rows) {
  for (const auto& r : rows)
    if (caldav::push_gate::push_retry_gate(now, r.push_status, r.push_attempts, r.last_push_at) ==
        caldav::push_gate::RetryVerdict::InFlight)
      return true;
  return false;
}

}  // namespace brimlet::calendar::storage
