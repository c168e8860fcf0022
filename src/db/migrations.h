#pragma once
// The schema: sixteen numbered migrations compiled into the program, applied one transaction each and recorded in
// _migrations, followed by a few repairs for shapes that early builds left behind.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace brimlet::db::migrations {

struct EmbeddedMigration {
  std::int64_t version;
  const char* name;
  const char* sql;
};
// The texts of src/db/migrations/NNNN_name.sql, in version order (generated at build time).
const std::vector<EmbeddedMigration>& embedded_migrations();

struct Migration {
  std::int64_t version;
  std::string_view name;
  std::string_view sql;
  std::optional<std::string_view> applied_probe;
};
// The catalogue, every version from 1 in order; its last entry is the latest version.
const std::vector<Migration>& catalogue();

// Splits a migration text at semicolons outside trigger bodies. A trigger body runs from a whole-word BEGIN to its
// matching whole-word END; CASE ... END pairs inside the body are counted so that their END does not close it.
// Comments and quoted text are not understood, so migration texts keep semicolons and BEGIN/END out of both.
std::vector<std::string_view> split_sql_statements(std::string_view text);

// The first non-blank line that is not a "--" comment, trimmed and cut to 120 characters.
std::string statement_head(std::string_view statement);

// Every run of whitespace as one blank, none at either end.
std::string normalize_whitespace(std::string_view text);

asio::awaitable<DbResult<void>> run_migrations(pool::PoolHandle pool);

// Builds the expected schema in memory from the catalogue and logs what the live database lacks.
asio::awaitable<void> check_schema_drift(pool::PoolHandle live);
// The findings, for tests.
asio::awaitable<DbResult<std::vector<std::string>>> schema_drift_findings(pool::PoolHandle live);

}  // namespace brimlet::db::migrations
