/*
 * Looks columns up by name through a sorted index built once per reader. The strict getters go
 * through find() and return a default after recording a fault, so a mapper can read a whole record
 * and test failure() once at the end. The lenient getters call index_of() directly and never set a
 * failure.
 */
#include "calendar/storage/row_reader.h"

#include <fmt/core.h>

#include <algorithm>

namespace brimlet::calendar::storage {

RowReader::RowReader(const db::Statement& row) : row_(row) {
  const int n = row.column_count();
  index_.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) index_.emplace_back(row.column_name_view(i), i);
  // Pairs sort by name and then by position, so for a name at columns 1 and 4 the lower_bound in
  // index_of lands on column 1.
  std::sort(index_.begin(), index_.end());
}

int RowReader::index_of(std::string_view name) const {
  // A repeated name reads its first column.
  const auto it = std::lower_bound(index_.begin(), index_.end(), name,
                                   [](const std::pair<std::string_view, int>& entry, std::string_view wanted) {
                                     return entry.first < wanted;
                                   });
  return it != index_.end() && it->first == name ? it->second : -1;
}

void RowReader::fail(const char* name, const char* reason) {
  if (!failure_) failure_ = fmt::format("error decoding column `{}`: {}", name, reason);
}

std::optional<int> RowReader::find(const char* name) {
  const int i = index_of(name);
  if (i < 0) {
    fail(name, "no such column in the row");
    return std::nullopt;
  }
  return i;
}

std::string RowReader::text(const char* name) { return opt_text(name).value_or(std::string()); }

std::optional<std::string> RowReader::opt_text(const char* name) {
  auto i = find(name);
  if (!i || row_.is_null(*i)) return std::nullopt;
  // A NULL has already returned above without a fault. Only an integer is refused here; other
  // storage classes go on to column_text.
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
  const int i = index_of(name);
  if (i < 0 || row_.is_null(i) || row_.is_integer(i)) return std::nullopt;
  return row_.column_text(i);
}

bool RowReader::lenient_flag(const char* name) const {
  const int i = index_of(name);
  // A NULL is not an integer, so it reads as false, as do text and an absent column.
  if (i < 0 || !row_.is_integer(i)) return false;
  return row_.column_int(i) != 0;
}

std::optional<std::int64_t> RowReader::lenient_integer(const char* name) const {
  const int i = index_of(name);
  if (i < 0 || !row_.is_integer(i)) return std::nullopt;
  return row_.column_int(i);
}

}  // namespace brimlet::calendar::storage
