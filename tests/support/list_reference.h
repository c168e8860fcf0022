#pragma once
// The list statements exactly as first written down (one "?" per id, the shipped `conversation` view, no further
// index), kept as the yardstick for the store's own statements: the differential test and the list benchmark run
// both on one database and compare answers and speed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mail/storage/list_models.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::testing::reference {

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
struct Stmt {
  std::string sql;
  std::vector<std::variant<std::string, std::int64_t, std::monostate>> binds;  // monostate: the limit
};
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// Nothing for an empty scope; an error key for a refused one; a database failure as its text.
std::expected<std::optional<Stmt>, std::string> list_scope_rows_sql(db::Connection& conn,
                                                                    const mail::models::ListMessagesRequest& request,
                                                                    bool thread, bool whole_scope);
std::expected<Rows, std::string> fetch(db::Connection& conn, const Stmt& stmt, std::int64_t limit);

}  // namespace brimlet::testing::reference
