#include "mail/search/rebuild.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <span>

#include <sqlite3.h>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/search/index.h"
#include "mail/search/pending_bodies.h"
#include "mail/search/segment_merge.h"

namespace brimlet::mail::search {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::search";
constexpr std::string_view kBody =
    "(SELECT b.text FROM message_bodies b WHERE b.message_id = m.id AND b.is_loaded = 1)";
constexpr std::string_view kMissing =
    "(c.message_id IS NULL OR ((c.body_text IS NULL OR octet_length(c.body_text) = 0) AND EXISTS (SELECT 1 FROM "
    "message_bodies b WHERE b.message_id = m.id AND b.is_loaded = 1 AND octet_length(b.text) > 0)))";

std::atomic<bool> rebuild_running{false};

std::string show(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", nlohmann::json(*value).dump()) : "None";
}

// Holds the one rebuild slot for its lifetime.
struct RebuildSlot {
  ~RebuildSlot() { rebuild_running.store(false); }
};

asio::awaitable<void> wait_for_slot() {
  auto timer = asio::steady_timer(co_await asio::this_coro::executor);
  bool expected = false;
  while (!rebuild_running.compare_exchange_strong(expected, true)) {
    expected = false;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

struct Row {
  std::string id;
  Content content;
};

asio::awaitable<std::expected<std::vector<Row>, db::DbError>> fetch_batch(db::pool::PoolHandle pool,
                                                                          std::optional<std::string> account,
                                                                          std::optional<std::string> cursor,
                                                                          std::size_t batch) {
  std::string sql = fmt::format(
      "SELECT m.id, m.subject, m.from_addr, m.to_addr, m.cc_addr, m.bcc_addr, {} AS body_text FROM messages m WHERE "
      "1 = 1",
      kBody);
  if (account) sql += " AND m.account_id = ?";
  if (cursor) sql += " AND m.id > ?";
  sql += " ORDER BY m.id LIMIT ?";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) co_return std::unexpected(stmt.error());
  int index = 1;
  if (account) stmt->bind(index++, *account);
  if (cursor) stmt->bind(index++, *cursor);
  stmt->bind(index, static_cast<std::int64_t>(batch));
  std::vector<Row> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(Row{stmt->column_text(0),
                      Content{stmt->column_optional_text(1), stmt->column_optional_text(2),
                              stmt->column_optional_text(3), stmt->column_optional_text(4),
                              stmt->column_optional_text(5), stmt->column_optional_text(6)}});
  }
  co_return out;
}

// Content rows of the scope, a few hundred per background transaction, never one statement over the scope.
asio::awaitable<std::expected<void, db::DbError>> delete_scope_rows(db::pool::PoolHandle pool,
                                                                    std::optional<std::string> account) {
  const std::string sql =
      account ? fmt::format("DELETE FROM messages_fts_content WHERE rowid IN (SELECT c.rowid FROM messages_fts_content c "
                            "JOIN messages m ON m.id = c.message_id WHERE m.account_id = ? LIMIT {})",
                            kDeleteBatch)
              : fmt::format("DELETE FROM messages_fts_content WHERE rowid IN (SELECT rowid FROM messages_fts_content "
                            "LIMIT {})",
                            kDeleteBatch);
  while (true) {
    auto tx = co_await db::pool::begin_background_immediate(pool);
    if (!tx) co_return std::unexpected(tx.error());
    auto stmt = tx->tx.conn().prepare(sql);
    if (!stmt) co_return std::unexpected(stmt.error());
    if (account) stmt->bind(1, *account);
    auto removed = stmt->run();
    if (!removed) co_return std::unexpected(removed.error());
    auto committed = tx->tx.commit();
    if (!committed) co_return std::unexpected(committed.error());
    if (*removed == 0) co_return std::expected<void, db::DbError>{};
  }
}

// A few messages per background transaction, each in a savepoint so one failure costs only its own entry; then a
// pause twice as long as the transaction held the write lock, so that a waiting foreground writer finds the lock
// free within a few of its busy retries instead of losing every race to the next chunk.
asio::awaitable<std::expected<std::int64_t, db::DbError>> index_chunk(db::pool::PoolHandle pool,
                                                                      std::span<const Row> rows) {
  auto tx = co_await db::pool::begin_background_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  const auto held_from = std::chrono::steady_clock::now();
  auto& conn = tx->tx.conn();
  std::int64_t indexed = 0;
  for (const auto& row : rows) {
    if (auto opened = conn.exec("SAVEPOINT fts_rebuild"); !opened) co_return std::unexpected(opened.error());
    auto done = insert_fts_content_in_conn(conn, row.id, row.content);
    if (done) {
      ++indexed;
      (void)conn.exec("RELEASE SAVEPOINT fts_rebuild");
    } else {
      (void)conn.exec("ROLLBACK TO SAVEPOINT fts_rebuild");
      (void)conn.exec("RELEASE SAVEPOINT fts_rebuild");
      logging::error(kTarget, "FTS 재색인 실패 msg_id={}: {}", row.id, done.error().text());
    }
  }
  if (auto committed = tx->tx.commit(); !committed) co_return std::unexpected(committed.error());
  tx->permit = db::pool::BackgroundWritePermit();
  auto held = std::chrono::steady_clock::now() - held_from;
  db::pool::log_write_duration("fts_rebuild_chunk", held, true);
  asio::steady_timer pause(co_await asio::this_coro::executor,
                           std::max<std::chrono::steady_clock::duration>(2 * held, std::chrono::milliseconds(2)));
  co_await pause.async_wait(asio::use_awaitable);
  co_return indexed;
}

// One statement of index upkeep in a background transaction of its own; answers whether it changed anything.
asio::awaitable<std::expected<bool, db::DbError>> index_command(db::pool::PoolHandle pool, std::string_view sql) {
  auto tx = co_await db::pool::begin_background_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto& conn = tx->tx.conn();
  const auto before = sqlite3_total_changes64(conn.raw());
  if (auto done = conn.exec(sql); !done) co_return std::unexpected(done.error());
  const bool changed = sqlite3_total_changes64(conn.raw()) != before;
  if (auto committed = tx->tx.commit(); !committed) co_return std::unexpected(committed.error());
  co_return changed;
}

// During a rebuild the index merges its segments only in small steps of our own between chunks: left to itself it
// merges whole levels at once inside one writer's transaction, holding the write lock for hundreds of
// milliseconds on a large store.
constexpr std::string_view kStepMerge = "INSERT INTO messages_fts (messages_fts, rank) VALUES ('merge', 64)";

// Outside a rebuild a level is merged once it holds eight segments rather than the engine's four. Every body
// saved while the user waits for it pays for the merging its segment triggers, and a trigram index of long
// bodies is large: at four, that merging is about a third of the time a long body's save takes; at eight a search
// reads at most seven segments per level instead of three.
asio::awaitable<std::expected<void, db::DbError>> set_merging(db::pool::PoolHandle pool, bool stepwise) {
  auto automerge = co_await index_command(
      pool, stepwise ? "INSERT INTO messages_fts (messages_fts, rank) VALUES ('automerge', 0)"
                     : "INSERT INTO messages_fts (messages_fts, rank) VALUES ('automerge', 8)");
  if (!automerge) co_return std::unexpected(automerge.error());
  auto crisis = co_await index_command(
      pool, stepwise ? "INSERT INTO messages_fts (messages_fts, rank) VALUES ('crisismerge', 1000)"
                     : "INSERT INTO messages_fts (messages_fts, rank) VALUES ('crisismerge', 16)");
  if (!crisis) co_return std::unexpected(crisis.error());
  co_return std::expected<void, db::DbError>{};
}

// The rebuild writes the log quickly; left alone, the commit that crosses the log's size limit copies it back
// into the database inside that commit, and when it is a foreground writer's commit that writer waits hundreds of
// milliseconds. The rebuild copies it back itself between chunks, without waiting for readers or writers, so the
// log starts over before it reaches the limit.
// A few hundred messages' pages between two checkpoints stay far below the log's limit (8192 pages).
constexpr std::size_t kChunksPerCheckpoint = 8;

asio::awaitable<void> checkpoint(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return;
  if (auto done = conn->get().exec("PRAGMA wal_checkpoint(PASSIVE)"); !done)
    logging::debug(kTarget, "[FTS-REBUILD] checkpoint skipped: {}", done.error().text());
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const FtsRebuildResult& r) {
  out = nlohmann::ordered_json::object();
  out["total"] = r.total;
  out["indexed"] = r.indexed;
  out["took_ms"] = r.took_ms;
}

namespace {

asio::awaitable<std::expected<FtsRebuildResult, std::string>> rebuild_pass(
    db::pool::PoolHandle pool, const std::optional<ProgressEmitter>& emit, const std::optional<std::string>& account_id,
    std::size_t batch_size) {
  const auto started = std::chrono::steady_clock::now();
  FtsRebuildResult result;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto total = account_id
                     ? db::query_int(conn->get(), "SELECT COUNT(*) FROM messages WHERE account_id = ?", *account_id)
                     : db::query_int(conn->get(), "SELECT COUNT(*) FROM messages");
    if (!total) co_return std::unexpected(total.error().text());
    result.total = total->value_or(0);
  }
  auto deleted = co_await delete_scope_rows(pool, account_id);
  if (!deleted) co_return std::unexpected(deleted.error().text());

  std::optional<std::string> cursor;
  std::size_t chunks = 0;
  while (true) {
    auto batch = co_await fetch_batch(pool, account_id, cursor, batch_size);
    if (!batch) co_return std::unexpected(batch.error().text());
    if (batch->empty()) break;
    for (std::size_t at = 0; at < batch->size(); at += kWriteChunk) {
      auto chunk = std::span<const Row>(*batch).subspan(at, std::min(kWriteChunk, batch->size() - at));
      auto written = co_await index_chunk(pool, chunk);
      if (!written) co_return std::unexpected(written.error().text());
      result.indexed += *written;
      cursor = chunk.back().id;
      auto merged = co_await index_command(pool, kStepMerge);
      if (!merged) co_return std::unexpected(merged.error().text());
      if (++chunks % kChunksPerCheckpoint == 0) {
        co_await checkpoint(pool);
      }
    }
    if (emit && *emit) {
      nlohmann::json payload{{"done", result.indexed}, {"total", result.total}};
      (*emit)(payload);
    }
    if (batch->size() < batch_size) break;
  }
  result.took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logging::info(kTarget, "[FTS-REBUILD] account={} total={} indexed={} took_ms={}", show(account_id), result.total,
                result.indexed, result.took_ms);
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<FtsRebuildResult, std::string>> rebuild_fts_index_with_batch(
    db::pool::PoolHandle pool, std::optional<ProgressEmitter> emit, std::optional<std::string> account_id,
    std::size_t batch_size) {
  co_await wait_for_slot();
  RebuildSlot slot;
  auto stepwise = co_await set_merging(pool, true);
  if (!stepwise) co_return std::unexpected(stepwise.error().text());
  auto result = co_await rebuild_pass(pool, emit, account_id, batch_size);
  // Merge down to one segment in small steps before the index merges on its own again, also after a failed pass:
  // the rebuild has just written the whole index, so one more pass over it costs the same order, and searches
  // then probe one segment instead of the dozen the chunks left.
  auto merged = co_await merge_index_down(pool);
  if (!merged) logging::warn(kTarget, "[FTS-REBUILD] segments not merged: {}", merged.error().text());
  auto restored = co_await set_merging(pool, false);
  if (!restored) logging::warn(kTarget, "[FTS-REBUILD] merge settings not restored: {}", restored.error().text());
  co_return result;
}

bool fts_rebuild_running() noexcept { return rebuild_running.load(); }

asio::awaitable<std::expected<bool, db::DbError>> repair_fts_message_once(db::pool::PoolHandle pool,
                                                                          std::string message_id) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto stmt = tx->conn().prepare(fmt::format(
      "SELECT m.subject, m.from_addr, m.to_addr, m.cc_addr, m.bcc_addr, c.message_id AS indexed_id, {} AS body_text "
      "FROM messages m LEFT JOIN messages_fts_content c ON c.message_id = m.id WHERE m.id = ? AND {}",
      kBody, kMissing));
  if (!stmt) co_return std::unexpected(stmt.error());
  stmt->bind_all(message_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error());
  if (!*row) {
    stmt = db::Statement();
    if (auto committed = tx->commit(); !committed) co_return std::unexpected(committed.error());
    co_return false;
  }
  Content content{stmt->column_optional_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2),
                  stmt->column_optional_text(3), stmt->column_optional_text(4), stmt->column_optional_text(6)};
  const bool indexed = !stmt->is_null(5);
  stmt = db::Statement();
  if (indexed) {
    if (content.body_text)
      if (auto done = update_fts_body_in_conn(tx->conn(), message_id, *content.body_text); !done)
        co_return std::unexpected(done.error());
  } else if (auto done = insert_fts_content_in_conn(tx->conn(), message_id, content); !done) {
    co_return std::unexpected(done.error());
  }
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(committed.error());
  co_return true;
}

namespace {

// True when the last pass ended with nothing missing, no content row of a kept message has been deleted since
// (the mark's trigger), and every message has its one content row (a save whose index write failed leaves the
// counts apart).
asio::awaitable<std::expected<bool, db::DbError>> nothing_missing(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto marked = db::query_int(
      conn->get(),
      "SELECT (SELECT complete FROM fts_backfill_mark WHERE id = 1) = 1 AND (SELECT COUNT(*) FROM messages) = "
      "(SELECT COUNT(*) FROM messages_fts_content)");
  if (!marked) co_return std::unexpected(marked.error());
  co_return marked->value_or(0) == 1;
}

// Opens a pass: a deletion from now on removes the row, so the pass's end marks only what it saw complete.
asio::awaitable<std::expected<void, db::DbError>> set_mark(db::pool::PoolHandle pool, bool complete) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto done = complete ? db::execute(conn->get(), "UPDATE fts_backfill_mark SET complete = 1 WHERE id = 1")
                       : db::execute(conn->get(), "INSERT OR REPLACE INTO fts_backfill_mark (id, complete) VALUES (1, 0)");
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, db::DbError>{};
}

}  // namespace

asio::awaitable<std::expected<std::int64_t, std::string>> repair_missing_fts(db::pool::PoolHandle pool) {
  std::string cursor;
  std::int64_t repaired = 0;
  auto skip = co_await nothing_missing(pool);
  if (!skip) co_return std::unexpected(skip.error().text());
  if (*skip) co_return 0;
  auto opened = co_await set_mark(pool, false);
  if (!opened) co_return std::unexpected(opened.error().text());
  bool failed = false;
  const std::string sql = fmt::format(
      "SELECT m.id FROM messages m LEFT JOIN messages_fts_content c ON c.message_id = m.id WHERE m.id > ? AND {} "
      "ORDER BY m.id LIMIT 200",
      kMissing);
  while (true) {
    std::vector<std::string> ids;
    {
      auto conn = co_await pool->acquire();
      if (!conn) co_return std::unexpected(conn.error().text());
      auto found = db::query_texts(conn->get(), sql, cursor);
      if (!found) co_return std::unexpected(found.error().text());
      ids = std::move(*found);
    }
    if (ids.empty()) {
      if (!failed) {
        auto marked = co_await set_mark(pool, true);
        if (!marked) co_return std::unexpected(marked.error().text());
      }
      co_return repaired;
    }
    std::size_t failures = 0;
    for (const auto& id : ids) {
      auto attempt = [&]() { return repair_fts_message_once(pool, id); };
      auto done = co_await retry_with(attempt, is_sqlite_busy);
      if (!done) {
        ++failures;
        logging::warn(kTarget, "[FTS] 누락 색인 보정 실패 msg_id={}: {}", id, done.error().text());
      } else if (*done) {
        ++repaired;
      }
    }
    failed = failed || failures > 0;
    if (failures == ids.size()) co_return repaired;
    cursor = ids.back();
  }
}

asio::awaitable<void> run_startup_fts_backfill(db::pool::PoolHandle pool) {
  // A rebuild cut short by the end of the process leaves the index merging only in its own steps; put the usual
  // merging back before anything else writes to it.
  auto restored = co_await set_merging(pool, false);
  if (!restored)
    logging::warn(kTarget, "[FTS] merge settings not restored: {}", restored.error().text());
  // Bodies saved just before the process ended may still wait for their index entry.
  auto waiting = co_await index_pending_bodies(pool);
  if (!waiting) logging::warn(kTarget, "[FTS] 본문 색인 지연분 처리 실패: {}", waiting.error());
  auto repaired = co_await repair_missing_fts(pool);
  if (!repaired)
    logging::warn(kTarget, "[FTS] 누락 색인 보정 실패: {}", repaired.error());
  else if (*repaired > 0)
    logging::info(kTarget, "[FTS] 누락 색인 보정 완료: {}건 재색인", *repaired);
  // A store that saves nothing for a while would otherwise keep the segments it was left with; the idle step
  // merges them if they are due, out of the way of opens.
  auto executor = co_await asio::this_coro::executor;
  schedule_pending_body_index(pool, executor);
}

}  // namespace brimlet::mail::search
