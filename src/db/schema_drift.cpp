/*
 * Checks that the live database has what the migrations should have produced. The whole catalogue
 * is replayed into an in-memory database, whose tables, views, indexes and triggers are then
 * looked up one by one in the live one. The comparison runs one way: objects or columns that only
 * the live database has are not reported. schema_drift_findings returns the differences or the
 * first error, and check_schema_drift turns either into a log line and nothing more.
 */
#include <set>

#include "db/migrations.h"
#include "logging/log.h"

namespace brimlet::db::migrations {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::migrations";

std::string label(std::string_view type) {
  if (type == "table") return "테이블";
  if (type == "index") return "인덱스";
  if (type == "view") return "뷰";
  if (type == "trigger") return "트리거";
  return std::string(type);
}

struct SchemaObject {
  std::string type, name;
  // Nullable in sqlite_master; the comparison uses it for views only.
  std::optional<std::string> sql;
};

}  // namespace

asio::awaitable<DbResult<std::vector<std::string>>> schema_drift_findings(pool::PoolHandle live) {
  pool::PoolSettings one;
  // Each SQLite connection to ":memory:" has a database of its own, so the replay and the later
  // reads must share this single connection.
  one.max_connections = 1;
  auto memory = pool::Pool::open(pool::ConnectOptions{":memory:", std::nullopt, false}, one);
  if (!memory) co_return std::unexpected(memory.error());
  auto expected_conn = co_await (*memory)->acquire();
  if (!expected_conn) co_return std::unexpected(expected_conn.error());
  auto& expected = expected_conn->get();
  for (const auto& m : catalogue()) {
    for (auto statement : split_sql_statements(m.sql)) {
      // A failed statement ends the check, because a reference schema built halfway would lack
      // objects and hide real drift.
      if (auto r = execute(expected, statement); !r) co_return std::unexpected(r.error());
    }
  }
  std::vector<SchemaObject> objects;
  {
    // Names beginning with sqlite_ belong to SQLite itself, such as sqlite_sequence and automatic
    // indexes, and no migration creates them by name.
    auto stmt = expected.prepare(
        "SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'view', 'index', 'trigger') AND name NOT "
        "LIKE 'sqlite_%'");
    if (!stmt) co_return std::unexpected(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error());
      if (!*row) break;
      objects.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2)});
    }
  }
  std::vector<std::string> findings;
  // One live connection and kept statements for the whole comparison: the check runs at every start, beside the
  // start-up steps that share the pool, and compares some two hundred objects.
  auto conn = co_await live->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  for (const auto& object : objects) {
    // Type and name must both match: a view standing where a table is expected counts as a missing
    // table.
    auto present = query_bool(conn->get(), Cached{"SELECT COUNT(*) > 0 FROM sqlite_master WHERE type = ? AND name = ?"},
                              object.type, object.name);
    if (!present) co_return std::unexpected(present.error());
    if (!*present) {
      findings.push_back(label(object.type) + " 없음: " + object.name);
      // A missing object is one finding; going on would add another for each of its columns.
      continue;
    }
    if (object.type == "table" || object.type == "view") {
      auto want = query_texts(expected, Cached{"SELECT name FROM pragma_table_info(?)"}, object.name);
      if (!want) co_return std::unexpected(want.error());
      auto have = query_texts(conn->get(), Cached{"SELECT name FROM pragma_table_info(?)"}, object.name);
      if (!have) co_return std::unexpected(have.error());
      std::set<std::string> present_columns(have->begin(), have->end());
      for (const auto& column : *want) {
        if (!present_columns.contains(column)) findings.push_back("컬럼 없음: " + object.name + "." + column);
      }
    }
    // Only views have their definition compared; indexes and triggers are checked for presence
    // alone.
    if (object.type == "view") {
      auto stmt = conn->get().prepare(Cached{"SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?"});
      if (!stmt) co_return std::unexpected(stmt.error());
      stmt->bind_all(object.name);
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error());
      // A view that vanished since the presence check reads as empty text and is reported as a
      // differing definition.
      std::string live_sql = *row ? stmt->column_optional_text(0).value_or("") : "";
      // Whitespace is normalised on both sides, so a definition that was merely laid out anew is
      // not drift.
      if (normalize_whitespace(object.sql.value_or("")) != normalize_whitespace(live_sql)) {
        findings.push_back("뷰 정의 불일치: " + object.name);
      }
    }
  }
  co_return findings;
}

// An error ends here as a warning, so the awaiting start-up code gets no result to test and
// carries on. All findings go into one error line, in the form ["a", "b"].
asio::awaitable<void> check_schema_drift(pool::PoolHandle live) {
  auto findings = co_await schema_drift_findings(std::move(live));
  if (!findings) {
    logging::warn(kTarget, "[db] 스키마 drift 감지 실패 (부팅은 계속 진행): {}", findings.error().text());
    co_return;
  }
  if (findings->empty()) {
    logging::debug(kTarget, "[db] 스키마 drift 없음");
    co_return;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < findings->size(); ++i) {
    if (i) list += ", ";
    list += "\"" + (*findings)[i] + "\"";
  }
  list += "]";
  logging::error(kTarget,
                 "[db] 스키마 drift {}건 감지 — 누락 마이그레이션은 부팅이 적용하므로 여기 남은 것은 코드 결함이다(마이그레이션 "
                 "미등록·SQL 오류·자동 치유 누락). 해당 변경을 증분 마이그레이션으로 등록했는지 확인하라: {}",
                 findings->size(), list);
}

}  // namespace brimlet::db::migrations
