/*
 * Keeps the query planner's figures in step with the size of the mail store. One path analyses
 * unconditionally; the other first compares the stored message count with the count the figures
 * describe, and stops when the two are close enough. Both set the analysis limit, run ANALYZE and
 * then drop a small store's figures, in that order, before the pool's connections are made to load
 * the result. Failures are logged, not handed to the caller. The background entry remembers which
 * databases have a check running, so that two checks of one database do not overlap.
 */
#include "db/stats.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <charconv>
#include <chrono>
#include <mutex>
#include <set>

#include "db/statistics_reload.h"
#include "logging/log.h"

namespace brimlet::db::stats {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::stats";

DbResult<std::vector<std::pair<std::string, std::string>>> pairs(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  return out;
}

}  // namespace

// Reads only the first word of a stat, its row count: "1200 40 1" gives 1200. Blank text, a word
// with anything but digits after an optional sign, and a number beyond 64 bits all give nullopt.
std::optional<std::int64_t> stat_row_count(std::string_view stat) {
  auto begin = stat.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string_view::npos) return std::nullopt;
  auto end = stat.find_first_of(" \t\n\r\f\v", begin);
  auto token = stat.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  bool negative = false;
  if (token.front() == '+' || token.front() == '-') {
    negative = token.front() == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return std::nullopt;
  for (char c : token)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars accepts a leading minus but not a plus, so the sign is cut off above and only a
  // minus is put back.
  std::string text = (negative ? "-" : "") + std::string(token);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Each index has its own stat row, and a partial index counts only the rows it covers, so the
// largest count comes closest to the table's: "1200 40" and "300 2" give "1200". Rows without a
// readable count are passed over.
std::string stat1_row_counts(const std::vector<std::pair<std::string, std::string>>& rows, std::string_view table) {
  std::optional<std::int64_t> kept;
  for (const auto& [tbl, stat] : rows) {
    if (tbl != table) continue;
    auto count = stat_row_count(stat);
    if (!count) continue;
    if (!kept || *count > *kept) kept = count;
  }
  return kept ? std::to_string(*kept) : "?";
}

void log_messages_stat1(Connection& conn, std::string_view label) {
  auto rows = pairs(conn, "SELECT idx, stat FROM sqlite_stat1 WHERE tbl = 'messages' ORDER BY idx");
  if (!rows) {
    logging::info(kTarget, "[db] sqlite_stat1({}): 조회 불가(테이블 없음 추정): {}", label, rows.error().text());
    return;
  }
  if (rows->empty()) {
    logging::info(kTarget, "[db] sqlite_stat1({}): messages 통계 없음 — planner 가 기본 추정으로 동작한다", label);
    return;
  }
  if (!logging::enabled(logging::Level::info, kTarget)) return;
  std::string joined;
  for (const auto& [idx, stat] : *rows) {
    if (!joined.empty()) joined += ' ';
    joined += idx + "=" + stat;
  }
  logging::info(kTarget, "[db] sqlite_stat1({}): messages {}건 — {}", label, rows->size(), joined);
}

// With 2000 analysed messages a store is due from 8000 up and from 500 down. Without figures it is
// due from 1000, the size at which forget_small_store_statistics starts to keep them; a lower
// bound here would analyse a small store again on every check.
bool refresh_due(std::int64_t analysed, std::int64_t now) {
  if (analysed <= 0) return now >= kMinAnalysedMessages;
  return now >= analysed * kChangeFactor || now * kChangeFactor <= analysed;
}

// SQLite creates sqlite_stat1 at the first ANALYZE; before that the query fails and the error is
// returned, not 0.
DbResult<std::int64_t> analysed_messages(Connection& conn) {
  auto rows = pairs(conn, "SELECT tbl, stat FROM sqlite_stat1 WHERE tbl = 'messages'");
  if (!rows) return std::unexpected(rows.error());
  std::int64_t most = 0;
  for (const auto& [tbl, stat] : *rows)
    if (auto count = stat_row_count(stat)) most = std::max(most, *count);
  return most;
}

// Changes the stored table only: 999 messages drop the figures, 1000 keep them. A connection that
// has already loaded the old figures plans with them until it loads them again, so this must come
// before the reload.
DbResult<bool> forget_small_store_statistics(Connection& conn) {
  // Counted rather than read from the figures, which a bounded analysis only estimates.
  auto stored = query_int(conn, "SELECT COUNT(*) FROM messages");
  if (!stored) return std::unexpected(stored.error());
  if (stored->value_or(0) >= kMinAnalysedMessages) return false;
  std::string tables;
  // Builds 'messages', 'message_bridge' and so on. The names are compile-time constants, so no
  // outside value enters the SQL text.
  for (auto table : kMailStoreTables) tables += std::string(tables.empty() ? "'" : ", '") + std::string(table) + "'";
  if (auto dropped = conn.exec("DELETE FROM sqlite_stat1 WHERE tbl IN (" + tables + ")"); !dropped)
    return std::unexpected(dropped.error());
  return true;
}

asio::awaitable<void> refresh(pool::PoolHandle pool) {
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kTarget, "[db] ANALYZE: connection acquire 실패(무시): {}", conn.error().text());
      co_return;
    }
    log_messages_stat1(conn->get(), "ANALYZE 전");
    auto started = std::chrono::steady_clock::now();
    // The limit is a setting of the connection, so it must be set on the one that then runs
    // ANALYZE.
    auto analyzed = conn->get().exec("PRAGMA analysis_limit=" + std::to_string(kAnalysisLimit));
    if (analyzed) analyzed = conn->get().exec("ANALYZE");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!analyzed) {
      logging::warn(kTarget, "[db] ANALYZE 실패(무시): {}", analyzed.error().text());
    } else {
      auto rows = pairs(conn->get(), "SELECT tbl, stat FROM sqlite_stat1 WHERE tbl IN ('messages', 'message_bridge')");
      // A failed read leaves the list empty, and the log line then shows "?" for both tables.
      std::vector<std::pair<std::string, std::string>> list = rows ? std::move(*rows) : decltype(list){};
      logging::info(kTarget, "[db] ANALYZE(analysis_limit={}) 완료 — {}ms rows(stat1) messages={} message_bridge={}",
                    kAnalysisLimit, ms, stat1_row_counts(list, "messages"), stat1_row_counts(list, "message_bridge"));
      if (auto forgot = forget_small_store_statistics(conn->get()); !forgot)
        logging::warn(kTarget, "[db] 작은 메일 저장소 통계 제거 실패(무시): {}", forgot.error().text());
    }
    log_messages_stat1(conn->get(), "ANALYZE 후");
  }
  // The block above has ended, so its connection is no longer held when the pool's connections are
  // visited. ANALYZE sqlite_schema gathers nothing; it makes a connection load the stored figures.
  auto reloaded = co_await pool::run_on_every_connection(pool, "ANALYZE sqlite_schema");
  if (!reloaded) logging::warn(kTarget, "[db] ANALYZE: connection 통계 재적재 실패(무시): {}", reloaded.error().text());
}

asio::awaitable<bool> refresh_if_store_changed(pool::PoolHandle pool) {
  // The two counts are copied out so that the checking connection is given up before the wait for
  // a write transaction.
  std::int64_t analysed = 0, now = 0;
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kTarget, "[db] 통계 갱신 검사: connection acquire 실패(무시): {}", conn.error().text());
      co_return false;
    }
    auto kept = analysed_messages(conn->get());
    auto counted = query_int(conn->get(), "SELECT COUNT(*) FROM messages");
    if (!kept || !counted) {
      logging::warn(kTarget, "[db] 통계 갱신 검사 실패(무시): {}", (!kept ? kept.error() : counted.error()).text());
      co_return false;
    }
    analysed = *kept;
    now = counted->value_or(0);
  }
  if (!refresh_due(analysed, now)) co_return false;
  // Started before the write transaction is requested, so the logged time includes any wait for
  // it.
  const auto started = std::chrono::steady_clock::now();
  // A background writer: the statistics table is written, and ordinary writers go first.
  auto tx = co_await pool::begin_background_immediate(pool);
  if (!tx) {
    logging::warn(kTarget, "[db] 통계 갱신: 쓰기 트랜잭션 실패(무시): {}", tx.error().text());
    co_return false;
  }
  auto& conn = tx->tx.conn();
  // ANALYZE and the removal of small-store figures share one transaction, so other connections
  // cannot read the figures between the two steps.
  auto analysed_now = conn.exec("PRAGMA analysis_limit=" + std::to_string(kAnalysisLimit));
  if (analysed_now) analysed_now = conn.exec("ANALYZE");
  if (!analysed_now) {
    logging::warn(kTarget, "[db] 통계 갱신 ANALYZE 실패(무시): {}", analysed_now.error().text());
    co_return false;
  }
  auto forgot = forget_small_store_statistics(conn);
  if (!forgot) {
    logging::warn(kTarget, "[db] 작은 메일 저장소 통계 제거 실패(무시): {}", forgot.error().text());
    co_return false;
  }
  if (auto committed = tx->tx.commit(); !committed) {
    logging::warn(kTarget, "[db] 통계 갱신 commit 실패(무시): {}", committed.error().text());
    co_return false;
  }
  tx->permit = pool::BackgroundWritePermit();
  // Must follow the commit: a connection that reloaded earlier would still read the old figures.
  pool::statistics_changed(pool);
  logging::info(kTarget, "[db] 메일 저장소 {}건(통계 기준 {}건) — ANALYZE(analysis_limit={}) 재수집 {}ms", now, analysed,
                kAnalysisLimit,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return true;
}

namespace {

// The databases whose check runs now, by the identity of their connection options.
std::mutex g_running_mutex;
std::set<const void*> g_running;

// Done erases the identity however the coroutine ends, by return or by exception; a leftover entry
// would block later checks of that database. The pointer is only compared, never dereferenced.
asio::awaitable<void> refresh_once(pool::PoolHandle pool, const void* identity) {
  struct Done {
    const void* identity;
    ~Done() {
      std::lock_guard lock(g_running_mutex);
      g_running.erase(identity);
    }
  } done{identity};
  (void)co_await refresh_if_store_changed(std::move(pool));
}

}  // namespace

void refresh_in_background(const asio::any_io_executor& executor, pool::PoolHandle pool) {
  if (!pool) return;
  const void* identity = pool->connect_options().get();
  {
    std::lock_guard lock(g_running_mutex);
    // Entered before the task is spawned, so a second call finds it even if the task has not
    // begun. The lock ends with this block because the task's cleanup takes the same mutex.
    if (!g_running.insert(identity).second) return;
  }
  asio::co_spawn(executor, refresh_once(std::move(pool), identity), asio::detached);
}

}  // namespace brimlet::db::stats
