#pragma once
// The series whose stored occurrences do not hold the account's whole coverage window: the occurrence limit cut
// their last expansion, their rule cannot be expanded (they keep the one row at their start), or a listing expanded
// them for its own range since. A listing of a range they may not hold
// expands them for that range itself, up to the limit, and marks them cut where that limit cut them again. Kept in
// memory by account; an expansion of the window that fits takes the series off again.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::calendar::recurrence {

// An expansion of `event_id` for the coverage window, cut by the limit or not.
void note_expansion(const std::string& account_id, const std::string& event_id, bool cut);
// A listing wrote the series' occurrences of [start, end] ("%Y-%m-%dT%H:%M:%SZ"): whole, or its first `limit` ones
// (`cut`).
void note_listed(const std::string& account_id, const std::string& event_id, std::string start, std::string end,
                 bool cut = false, std::size_t limit = 0);

struct ListedRange {
  std::string start, end;
  bool cut = false;
  std::size_t limit = 0;  // the most occurrences that listing kept
};
struct CutSeries {
  std::string event_id;
  std::optional<ListedRange> held;  // the range a listing wrote its rows for, when one did
  // Whether its rows serve a listing of [start, end] that keeps at most `limit` of its occurrences: they hold that
  // range whole, or exactly its first `limit` occurrences.
  bool serves(const std::string& start, const std::string& end, std::size_t limit) const;
};
std::vector<CutSeries> cut_series_of(const std::string& account_id);

}  // namespace brimlet::calendar::recurrence
