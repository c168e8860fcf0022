#include "calendar/storage/row_reader.h"

#include <fmt/core.h>

namespace brimlet::calendar::storage {

RowReader::RowReader(const db::Statement& row) : row_(row) {
  const int n = row.column_count();
  for (int i = 0; i < n; ++i) index_.emplace(row.column_name(i), i);
}

void RowReader::fail(const char* name, const char* reason) {
  if (!failure_) failure_ = fmt::format("error decoding column `{}`: {}", name, reason);
}

std::optional<int> RowReader::find(const char* name) {
  auto it = index_.find(name);
  if (it == index_.end()) {
    fail(name, "no such column in the row");
    return std::nullopt;
  }
  return it->second;
}

std::string RowReader::text(const char* name) { return opt_text(name).value_or(std::string()); }

std::optional<std::string> RowReader::opt_text(const char* name) {
  auto i = find(name);
  if (!i || row_.is_null(*i)) return std::nullopt;
  if (row_.is_integer(*i)) {
    fail(name, "an integer where text belongs");
    return std::nullopt;
  }
  return row_.column_text(*i);
}

std::int64_t RowReader::integer(const char* name) {
  auto i = find(name);
  if (!i || row_.is_null(*i)) return 0;
  if (!row_.is_integer(*i)) {
    fail(name, "not an integer");
    return 0;
  }
  return row_.column_int(*i);
}

std::optional<std::string> RowReader::lenient_text(const char* name) const {
  auto it = index_.find(name);
  if (it == index_.end() || row_.is_null(it->second) || row_.is_integer(it->second)) return std::nullopt;
  return row_.column_text(it->second);
}

bool RowReader::lenient_flag(const char* name) const {
  auto it = index_.find(name);
  if (it == index_.end() || !row_.is_integer(it->second)) return false;
  return row_.column_int(it->second) != 0;
}

}  // namespace brimlet::calendar::storage
