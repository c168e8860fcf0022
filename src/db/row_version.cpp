/*
 * Reads a row's version as one text and stores an edit only while that text still matches. The
 * query is built from the table and column list, read_row_version runs it on a given connection,
 * and the two coroutines use it on a pooled connection or inside a write transaction. The text
 * depends on the columns and their order, so the read before an edit and the save after it need
 * the same VersionColumns.
 */
#include "db/row_version.h"

namespace brimlet::db {
namespace {

// For the table "t" and the columns "etag, title" this gives SELECT quote(etag) || ',' ||
// quote(title) FROM t WHERE id = ?. Names cannot be bound as parameters, so they go in as SQL
// text.
std::string version_query(const VersionColumns& of) {
  std::string sql = "SELECT ";
  std::string_view rest = of.columns;
  bool first = true;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view column = rest.substr(0, comma);
    // The last column has no comma after it, and npos + 1 would wrap to 0 and start the list
    // again, so the rest is emptied explicitly.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!column.empty() && column.front() == ' ') column.remove_prefix(1);
    while (!column.empty() && column.back() == ' ') column.remove_suffix(1);
    if (column.empty()) continue;
    if (!first) sql += " || ',' || ";
    // quote() turns NULL into the word NULL; a bare NULL would make the whole concatenation NULL.
    sql += "quote(" + std::string(column) + ")";
    first = false;
  }
  sql += " FROM " + std::string(of.table) + " WHERE id = ?";
  return sql;
}

}  // namespace

DbResult<std::optional<std::string>> read_row_version(Connection& conn, const VersionColumns& of, const std::string& id) {
  auto stmt = conn.prepare(Cached{version_query(of)});
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No such row is an empty optional, kept apart from a failed read.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> row_version(pool::PoolHandle pool,
                                                                                   VersionColumns of, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto version = read_row_version(conn->get(), of, id);
  if (!version) co_return std::unexpected(version.error().text());
  co_return std::move(*version);
}

asio::awaitable<std::expected<EditSave, std::string>> save_edit_at_version(pool::PoolHandle pool,
                                                                          const VersionColumns& of, std::string id,
                                                                          std::string version, EditWrite write) {
  auto tx = co_await pool::begin_immediate(std::move(pool));
  if (!tx) co_return std::unexpected(tx.error().text());
  auto now = read_row_version(tx->conn(), of, id);
  if (!now) co_return std::unexpected(now.error().text());
  if (!*now) co_return EditSave{EditSave::Outcome::row_gone, {}};
  // Plain text comparison: a row built on as 'a',1 that now reads 'b',1 is left untouched.
  if (**now != version) co_return EditSave{EditSave::Outcome::row_changed, {}};
  auto written = write(tx->conn());
  // Returns before the commit, so saved is reported only once write and commit have both
  // succeeded.
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return EditSave{EditSave::Outcome::saved, std::move(id)};
}

}  // namespace brimlet::db
