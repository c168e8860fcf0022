/*
 * Keeps the full-text search rows of messages in two tables: messages_fts_content holds the texts
 * by message id, and messages_fts indexes them under the same rowid. An insert therefore writes
 * the content row first and uses its rowid for the index, and a changed body swaps the old index
 * entry for a new one. Functions that take a connection or a session leave the transaction to the
 * caller. delete_fts_content opens its own and retries while the database is busy.
 */
#include "mail/storage/fts_rows.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sqlite3.h>

#include <chrono>

#include "db/sqlite.h"
#include "mail/storage/write_session.h"

namespace brimlet::mail::storage::fts_rows {

std::expected<void, std::string> insert_fts_content_in_conn(db::Connection& conn, const std::string& message_id,
                                                            const Content& c) {
  WriteSession session(conn);
  return insert_fts_content_in_session(session, message_id, c);
}

// If the index insert fails, the content row is already written, so the caller needs a savepoint
// or transaction to undo the pair.
std::expected<void, std::string> insert_fts_content_in_session(WriteSession& session, const std::string& message_id,
                                                               const Content& c) {
  {
    auto content = session.statement(
        "INSERT INTO messages_fts_content (message_id, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!content) return std::unexpected(content.error().text());
    (*content)->bind_all(message_id, c.subject, c.from_addr, c.to_addr, c.cc_addr, c.bcc_addr, c.body_text);
    if (auto done = (*content)->run(); !done) return std::unexpected(done.error().text());
  }
  // Must directly follow the content insert: another insert on this connection would replace the
  // value and tie the index entry to the wrong row.
  auto rowid = sqlite3_last_insert_rowid(session.conn().raw());
  auto index = session.statement(
      "INSERT INTO messages_fts (rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!index) return std::unexpected(index.error().text());
  (*index)->bind(1, static_cast<std::int64_t>(rowid));
  (*index)->bind(2, c.subject).bind(3, c.from_addr).bind(4, c.to_addr).bind(5, c.cc_addr).bind(6, c.bcc_addr);
  (*index)->bind(7, c.body_text);
  if (auto done = (*index)->run(); !done) return std::unexpected(done.error().text());
  return {};
}

// A message without a content row is a success with nothing written. The three writes per row
// belong together, so the caller's transaction has to cover them.
std::expected<void, std::string> update_fts_body_in_conn(db::Connection& conn, const std::string& message_id,
                                                         const std::string& body_text) {
  auto rows = conn.prepare(
      "SELECT rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text FROM messages_fts_content WHERE "
      "message_id = ?");
  if (!rows) return std::unexpected(rows.error().text());
  rows->bind_all(message_id);
  // The optionals keep NULL apart from an empty string, so the removal below is given the values
  // as they are stored.
  struct Row {
    std::int64_t rowid;
    std::optional<std::string> subject, from_addr, to_addr, cc_addr, bcc_addr, body_text;
  };
  // All rows are read before the first write, because the loop below updates the very table this
  // select walks through.
  std::vector<Row> found;
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    Row r{rows->column_int(0), rows->column_optional_text(1), rows->column_optional_text(2),
          rows->column_optional_text(3), rows->column_optional_text(4), rows->column_optional_text(5),
          rows->column_optional_text(6)};
    found.push_back(std::move(r));
  }
  for (const auto& r : found) {
    // The old entry must leave the index with exactly the values it was indexed with.
    auto removed = db::execute(conn,
                               "INSERT INTO messages_fts (messages_fts, rowid, subject, from_addr, to_addr, cc_addr, "
                               "bcc_addr, body_text) VALUES ('delete', ?, ?, ?, ?, ?, ?, ?)",
                               r.rowid, r.subject, r.from_addr, r.to_addr, r.cc_addr, r.bcc_addr, r.body_text);
    if (!removed) return std::unexpected(removed.error().text());
    auto stored = db::execute(conn, "UPDATE messages_fts_content SET body_text = ? WHERE rowid = ?", body_text, r.rowid);
    if (!stored) return std::unexpected(stored.error().text());
    // Same rowid and same header texts as the entry just removed; only the body differs.
    auto indexed = db::execute(conn,
                               "INSERT INTO messages_fts (rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, "
                               "body_text) VALUES (?, ?, ?, ?, ?, ?, ?)",
                               r.rowid, r.subject, r.from_addr, r.to_addr, r.cc_addr, r.bcc_addr, body_text);
    if (!indexed) return std::unexpected(indexed.error().text());
  }
  return {};
}

// Having no row to delete is a success too.
std::expected<void, std::string> delete_fts_content_in_conn(db::Connection& conn, const std::string& message_id) {
  auto done = db::execute(conn, "DELETE FROM messages_fts_content WHERE message_id = ?", message_id);
  if (!done) return std::unexpected(done.error().text());
  return {};
}

// Makes up to six attempts, with pauses of 20, 40, 80, 160 and 320 ms between them, 620 ms in
// total. Errors other than a busy database end it at once.
asio::awaitable<std::expected<void, std::string>> delete_fts_content(db::pool::PoolHandle pool, std::string message_id) {
  auto pause = std::chrono::milliseconds(20);
  for (int attempt = 0;; ++attempt) {
    db::DbError failure;
    {
      // The transaction ends with this block, before the pause, so it does not hold up other
      // writers while this call waits.
      auto tx = co_await db::pool::begin_immediate(pool);
      if (tx) {
        auto done = db::execute(tx->conn(), "DELETE FROM messages_fts_content WHERE message_id = ?", message_id);
        if (done) {
          auto committed = tx->commit();
          if (committed) co_return std::expected<void, std::string>{};
          failure = committed.error();
        } else {
          failure = done.error();
        }
      } else {
        failure = tx.error();
      }
    }
    // The low byte of an extended SQLite code is its primary code: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY. Without the mask such variants would not be retried.
    bool busy = failure.kind == db::DbError::Kind::sqlite && (failure.code & 0xff) == SQLITE_BUSY;
    if (!busy || attempt >= 5)
      co_return std::unexpected("error.database.delete_failed: fts " + failure.text());
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    // Suspends only this coroutine; the executor's thread stays free for other work.
    co_await timer.async_wait(asio::use_awaitable);
    pause *= 2;
  }
}

}  // namespace brimlet::mail::storage::fts_rows
