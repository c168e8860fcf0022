#pragma once
// Reads one result row by column name, strictly for the columns a record requires and leniently for those that a
// light projection leaves out. A required column that is missing or of another storage class is a fault of the
// query, reported with the column's name; a lenient one falls back to its default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace brimlet::calendar::storage {

class RowReader {
 public:
  explicit RowReader(const db::Statement& row);

  // The first decoding failure, when any: "error decoding column `<name>`: <reason>".
  const std::optional<std::string>& failure() const { return failure_; }

  std::string text(const char* name);                  // NULL reads as empty text
  std::optional<std::string> opt_text(const char* name);
  std::int64_t integer(const char* name);              // NULL reads as 0
  bool flag(const char* name) { return integer(name) != 0; }

  // Lenient: absent or undecodable columns give none.
  std::optional<std::string> lenient_text(const char* name) const;
  bool lenient_flag(const char* name) const;
  std::optional<std::int64_t> lenient_integer(const char* name) const;

 private:
  std::optional<int> find(const char* name);
  int index_of(std::string_view name) const;  // -1 when absent
  void fail(const char* name, const char* reason);
  const db::Statement& row_;
  // The row's column names, borrowed from the statement, sorted by name and then position: a mapper reads every
  // row of a listing through a reader of its own, so the index allocates nothing per name.
  std::vector<std::pair<std::string_view, int>> index_;
  std::optional<std::string> failure_;
};

}  // namespace brimlet::calendar::storage
