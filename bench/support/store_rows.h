#pragma once
// The rows a measured step of ours wrote, read back column by column, and the same rows written again by plain
// prepared INSERTs into a fresh encrypted database: the store's share of a reference client's time.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "unit/db/db_test_support.h"

namespace brimlet::bench {

// A stored row, column by column, as the database answered it.
struct Row {
  std::vector<std::optional<std::string>> text;
  std::vector<bool> integer;
};
struct Table {
  std::string name;
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// `columns`: the select list, "*" or one naming the rowid where the rows must keep it; `where`: the rows to take
// (all when empty).
inline Table read_table(const db::pool::PoolHandle& pool, const std::string& name, const std::string& columns = "*",
                       const std::string& where = "") {
  Table table{name, {}, {}};
  auto conn = test::run(pool->acquire());
  auto stmt = conn->get().prepare("SELECT " + columns + " FROM " + name + (where.empty() ? "" : " WHERE " + where));
  if (!stmt) throw std::runtime_error(stmt.error().text());
  for (int i = 0; i < stmt->column_count(); ++i) table.columns.push_back(stmt->column_name(i));
  for (;;) {
    auto more = stmt->step();
    if (!more) throw std::runtime_error(more.error().text());
    if (!*more) break;
    Row row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      row.text.push_back(stmt->is_null(i) ? std::nullopt : std::optional(stmt->column_text(i)));
      row.integer.push_back(stmt->is_integer(i));
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

// The rows of `tables` written by plain prepared INSERTs into a fresh encrypted database, committed every
// `per_commit` messages as ours commits; the seconds it took.
inline double bare_inserts(const std::vector<const Table*>& tables, std::size_t per_commit) {
  test::TempDir dir;
  auto pool = test::migrated_pool(dir.path());
  test::exec(pool, "PRAGMA foreign_keys = OFF");
  auto conn = test::run(pool->acquire());
  auto& c = conn->get();
  (void)c.exec("PRAGMA foreign_keys = OFF");
  const auto start = std::chrono::steady_clock::now();
  std::vector<db::Statement> statements;
  for (const auto* table : tables) {
    const auto& t = *table;
    std::string sql = "INSERT INTO " + t.name + " (", marks;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      sql += (i ? ", " : "") + t.columns[i];
      marks += i ? ", ?" : "?";
    }
    auto stmt = c.prepare(sql + ") VALUES (" + marks + ")");
    if (!stmt) throw std::runtime_error(stmt.error().text());
    statements.push_back(std::move(*stmt));
  }
  const std::size_t messages = tables.front()->rows.size();
  for (std::size_t from = 0; from < messages; from += per_commit) {
    if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) throw std::runtime_error(begun.error().text());
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const auto& rows = tables[t]->rows;
      // Tables other than the first are spread over the same commits in proportion.
      const std::size_t lo = from * rows.size() / messages;
      const std::size_t hi = std::min(messages, from + per_commit) * rows.size() / messages;
      auto& stmt = statements[t];
      for (std::size_t r = lo; r < hi; ++r) {
        const auto& row = rows[r];
        for (std::size_t i = 0; i < row.text.size(); ++i) {
          const int index = static_cast<int>(i) + 1;
          if (!row.text[i]) stmt.bind(index, db::Null{});
          else if (row.integer[i]) stmt.bind(index, static_cast<std::int64_t>(std::stoll(*row.text[i])));
          else stmt.bind(index, *row.text[i]);
        }
        if (auto done = stmt.run(); !done) throw std::runtime_error(done.error().text());
        (void)stmt.reset();
      }
    }
    if (auto done = c.exec("COMMIT"); !done) throw std::runtime_error(done.error().text());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace brimlet::bench
