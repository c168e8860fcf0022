#include "db/stats.h"

#include <charconv>
#include <chrono>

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
  std::string text = (negative ? "-" : "") + std::string(token);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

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

asio::awaitable<void> refresh(pool::PoolHandle pool) {
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kTarget, "[db] ANALYZE: connection acquire 실패(무시): {}", conn.error().text());
      co_return;
    }
    log_messages_stat1(conn->get(), "ANALYZE 전");
    auto started = std::chrono::steady_clock::now();
    auto analyzed = conn->get().exec("PRAGMA analysis_limit=" + std::to_string(kAnalysisLimit));
    if (analyzed) analyzed = conn->get().exec("ANALYZE");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!analyzed) {
      logging::warn(kTarget, "[db] ANALYZE 실패(무시): {}", analyzed.error().text());
    } else {
      auto rows = pairs(conn->get(), "SELECT tbl, stat FROM sqlite_stat1 WHERE tbl IN ('messages', 'message_bridge')");
      std::vector<std::pair<std::string, std::string>> list = rows ? std::move(*rows) : decltype(list){};
      logging::info(kTarget, "[db] ANALYZE(analysis_limit={}) 완료 — {}ms rows(stat1) messages={} message_bridge={}",
                    kAnalysisLimit, ms, stat1_row_counts(list, "messages"), stat1_row_counts(list, "message_bridge"));
    }
    log_messages_stat1(conn->get(), "ANALYZE 후");
  }
  if (auto reloaded = co_await pool::run_on_every_connection(pool, "ANALYZE sqlite_schema"); !reloaded)
    logging::warn(kTarget, "[db] ANALYZE: connection 통계 재적재 실패(무시): {}", reloaded.error().text());
}

}  // namespace brimlet::db::stats
