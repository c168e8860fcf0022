/*
 * Reads the comma-joined column into trimmed entries, and adds an occurrence by rebuilding the
 * column from those entries.
 */
#include "commands/calendar/exdate_list.h"

#include "calendar/recur_text/format.h"

namespace brimlet::commands::calendar {

namespace {
std::string_view trimmed_exdate_piece(std::string_view piece) {
  const auto first = piece.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = piece.find_last_not_of(" \t\r\n");
  return piece.substr(first, last - first + 1);
}
}  // namespace

std::vector<std::string> exdate_entries(const std::optional<std::string>& column) {
  std::vector<std::string> out;
  if (!column) return out;
  std::string_view rest = *column;
  while (true) {
    const auto comma = rest.find(',');
    // Without a further comma this takes all that is left. "A, ,B" yields "A" and "B".
    auto piece = trimmed_exdate_piece(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string add_exdate(const std::optional<std::string>& column, std::string_view recurrence_id) {
  namespace fmt_ = brimlet::calendar::recur_text::format;
  auto entries = exdate_entries(column);
  const std::string added = fmt_::to_rfc5545_compact(recurrence_id);
  bool present = false;
  // Both sides are compared in compact form, so an entry in another notation still counts as
  // present. Existing entries are written back as they stood; only the added one is converted.
  for (const auto& e : entries) present = present || fmt_::to_rfc5545_compact(e) == added;
  if (!present) entries.push_back(added);
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e;
  return out;
}

}  // namespace brimlet::commands::calendar
