/*
 * Keeps each folder's sync position and badge numbers in its folders row, and answers lookups over
 * message_bridge and mail_pending_ops. Simple updates go through run and single-column reads
 * through read_column; the rest prepare their own statements. Nothing is held in memory between
 * calls, so the database row is the only shared state, and the cursors can be written in any
 * order. Failures travel back as text in the expected value, and an UPDATE that matches no row
 * still counts as success.
 */
#include "mail/storage/sync_state.h"

#include <algorithm>
#include <chrono>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"

namespace brimlet::mail::storage::sync_state {
namespace {

// Name under which the log lines are written.
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage::sync_state";
// A subquery tied to the outer folders.id, so it works only inside a statement on folders. It
// counts is_read = 0 at the moment of the UPDATE; a null is_read is not counted.
constexpr std::string_view kUnread =
    "(SELECT COUNT(*) FROM message_bridge b WHERE b.folder_id = folders.id AND b.is_read = 0)";
// Memberships without a UID are left out, because the server has not numbered them and its own
// count cannot include them.
constexpr std::string_view kServerRows = "SELECT COUNT(*) FROM message_bridge WHERE folder_id = ? AND uid IS NOT NULL";

// The arguments are taken by value so that they live in the coroutine frame: the caller's
// temporaries could be gone once acquire has suspended.
template <typename... Args>
asio::awaitable<std::expected<std::int64_t, std::string>> run(db::pool::PoolHandle pool, std::string sql,
                                                              Args... args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto done = db::execute(conn->get(), sql, args...);
  if (!done) co_return std::unexpected(done.error().text());
  co_return *done;
}

// One row expected: none when the row is missing, else the column as an optional integer.
asio::awaitable<std::expected<std::optional<std::optional<std::int64_t>>, std::string>> read_column(
    db::pool::PoolHandle pool, std::string sql, std::string folder_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(folder_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<std::optional<std::int64_t>>();
  // Wrapping the column explicitly keeps a null value apart from a missing row. The callers rely
  // on that: get_sync_oldest_uid fails for a missing row but passes a null on as an empty
  // optional.
  co_return std::optional<std::optional<std::int64_t>>(stmt->column_optional_int(0));
}

}  // namespace

// The total is taken from the caller while unread is recounted in the same statement, so the two
// numbers have different sources.
Result<void> update_folder_status(db::pool::PoolHandle pool, std::string folder_id, std::int64_t total,
                                  std::optional<std::int64_t> uid_next) {
  // Read once, so last_synced and updated_at receive the same text.
  auto now = now_text();
  std::string sql = "UPDATE folders SET total = ?, unread = " + std::string(kUnread) +
                    ", uid_next = ?, last_synced = ?, updated_at = ? WHERE id = ?";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, total);
  // An absent uid_next writes null over the stored value; it does not mean "leave as it is".
  if (uid_next) stmt->bind(2, *uid_next);
  else stmt->bind(2, db::Null{});
  stmt->bind(3, now).bind(4, now).bind(5, folder_id);
  if (auto done = stmt->run(); !done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

// Three outcomes: a missing folder is a failure, a null column is an empty optional, and anything
// else is the number.
Result<std::optional<std::int64_t>> get_highest_modseq(db::pool::PoolHandle pool, std::string folder_id) {
  auto value = co_await read_column(pool, "SELECT highest_modseq FROM folders WHERE id = ?", folder_id);
  if (!value) co_return std::unexpected(value.error());
  if (!*value) co_return std::unexpected("query returned no rows");
  co_return **value;
}

// With 50 stored, a call with 40 matches no row and still succeeds, while 60 is written. The IS
// NULL branch is needed for the first write, since comparing null with a number is never true in
// SQL.
Result<void> update_highest_modseq(db::pool::PoolHandle pool, std::string folder_id, std::int64_t modseq) {
  auto done = co_await run(pool,
                           "UPDATE folders SET highest_modseq = ?, updated_at = ? WHERE id = ? AND (highest_modseq IS "
                           "NULL OR highest_modseq < ?)",
                           modseq, now_text(), folder_id, modseq);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

Result<std::int64_t> get_last_uid(db::pool::PoolHandle pool, std::string folder_id) {
  auto value = co_await read_column(pool, "SELECT sync_last_uid FROM folders WHERE id = ?", folder_id);
  if (!value) co_return std::unexpected(value.error());
  if (!*value) co_return 0;
  // A null column reads as 0 as well, so callers cannot tell a folder without a cursor from a
  // missing one.
  co_return (*value)->value_or(0);
}

Result<std::optional<std::int64_t>> get_sync_oldest_uid(db::pool::PoolHandle pool, std::string folder_id) {
  auto value = co_await read_column(pool, "SELECT sync_oldest_uid FROM folders WHERE id = ?", folder_id);
  if (!value) co_return std::unexpected(value.error());
  if (!*value) co_return std::unexpected("폴더 없음: " + folder_id);
  co_return **value;
}

// The mirror of update_highest_modseq: with 120 stored, 90 is written and 150 is ignored. This one
// leaves updated_at alone.
Result<void> update_sync_oldest_uid(db::pool::PoolHandle pool, std::string folder_id, std::int64_t uid) {
  auto done = co_await run(
      pool, "UPDATE folders SET sync_oldest_uid = ? WHERE id = ? AND (sync_oldest_uid IS NULL OR sync_oldest_uid > ?)",
      uid, folder_id, uid);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

Result<void> mark_fully_fetched(db::pool::PoolHandle pool, std::string folder_id) {
  auto done = co_await run(pool, "UPDATE folders SET fully_fetched = 1, updated_at = ? WHERE id = ?", now_text(),
                           folder_id);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

Result<std::set<std::int64_t>> get_pending_op_source_uids(db::pool::PoolHandle pool, std::string folder_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // A payload that is not valid JSON is replaced by '{}', which yields no items; otherwise
  // json_each would fail the whole statement. UIDs mean something only under one UIDVALIDITY, so
  // an operation queued under 6 is skipped once the folder holds 7. If the folder's value is null
  // or its row is missing, the comparison is never true and the set is empty.
  auto stmt = conn->get().prepare(
      "SELECT json_extract(it.value, '$.original_uid') FROM mail_pending_ops o, json_each(CASE WHEN "
      "json_valid(o.payload) THEN o.payload ELSE '{}' END, '$.items') it WHERE o.folder_id = ? AND o.op_kind = "
      "'move' AND json_extract(it.value, '$.original_uid') IS NOT NULL AND o.source_uid_validity = (SELECT "
      "f.uid_validity FROM folders f WHERE f.id = o.folder_id) UNION SELECT it.value FROM mail_pending_ops o, "
      "json_each(CASE WHEN json_valid(o.payload) THEN o.payload ELSE '{}' END, '$.uids') it WHERE o.folder_id = ? "
      "AND o.op_kind = 'expunge' AND o.source_uid_validity = (SELECT f.uid_validity FROM folders f WHERE f.id = "
      "o.folder_id)");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(folder_id, folder_id);
  std::set<std::int64_t> uids;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    // The UIDs come out of JSON, where an entry can have another type; such entries are passed
    // over instead of being converted.
    if (stmt->is_integer(0)) uids.insert(stmt->column_int(0));
  }
  co_return uids;
}

Result<std::map<std::uint32_t, std::string>> get_uid_message_map_for_uids(db::pool::PoolHandle pool,
                                                                          std::string folder_id,
                                                                          std::vector<std::uint32_t> uids) {
  // Bounds the placeholders of one statement: 1,200 UIDs run as 500, 500 and 200, each with one
  // more parameter for the folder.
  constexpr std::size_t kChunk = 500;
  std::map<std::uint32_t, std::string> out;
  if (uids.empty()) co_return out;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  for (std::size_t at = 0; at < uids.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, uids.size() - at);
    std::string sql = "SELECT uid, message_id FROM message_bridge WHERE folder_id = ? AND uid IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    auto stmt = conn->get().prepare(sql);
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind(1, folder_id);
    // Parameter 1 is the folder, so the first UID of the chunk goes to index 2.
    for (std::size_t i = 0; i < n; ++i) stmt->bind(static_cast<int>(i + 2), static_cast<std::int64_t>(uids[at + i]));
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      // emplace keeps the first message id seen for a UID, so a repeated UID does not replace it.
      out.emplace(static_cast<std::uint32_t>(stmt->column_int(0)), stmt->column_text(1));
    }
  }
  co_return out;
}

// For gmail accounts the total is recounted from all memberships, those without a UID included;
// for other providers it keeps its stored value, and only unread and the time change.
Result<void> refresh_folder_badges(db::pool::PoolHandle pool, std::string folder_id) {
  auto start = std::chrono::steady_clock::now();
  std::string sql = "UPDATE folders SET unread = " + std::string(kUnread) +
                    ", total = CASE WHEN (SELECT a.provider FROM accounts a WHERE a.id = folders.account_id) = "
                    "'gmail' THEN (SELECT COUNT(*) FROM message_bridge b WHERE b.folder_id = folders.id) ELSE total "
                    "END, updated_at = ? WHERE id = ?";
  auto done = co_await run(pool, sql, now_text(), folder_id);
  if (!done) co_return std::unexpected(done.error());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The time measured includes the wait for a pooled connection, so a slow line here can mean a
  // busy pool as well as a slow count.
  if (ms > 100) logging::info(kTarget, "[Badge] refresh_folder_badges 지연 folder={} {}ms", folder_id, ms);
  co_return std::expected<void, std::string>{};
}

Result<std::int64_t> count_server_rows(db::pool::PoolHandle pool, std::string folder_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto counted = db::query_int(conn->get(), kServerRows, folder_id);
  if (!counted) co_return std::unexpected(counted.error().text());
  co_return counted->value_or(0);
}

// With a total of 100, 40 rows before and 37 now, the change is -3 and the total becomes 97. With
// a total of 2 and a change of -5, MAX stops it at 0. The answer can serve as rows_before for the
// next call.
Result<std::int64_t> follow_server_rows(db::pool::PoolHandle pool, std::string folder_id, std::int64_t rows_before) {
  auto now = co_await count_server_rows(pool, folder_id);
  if (!now) co_return std::unexpected(now.error());
  // No change means no write, so updated_at stays as it was.
  if (*now == rows_before) co_return *now;
  const std::int64_t change = *now - rows_before;
  const std::string stamp = now_text();
  auto moved = co_await run(pool, "UPDATE folders SET total = MAX(0, total + ?), updated_at = ? WHERE id = ?", change,
                            stamp, folder_id);
  if (!moved) co_return std::unexpected(moved.error());
  co_return *now;
}

}  // namespace brimlet::mail::storage::sync_state
