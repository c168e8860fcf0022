#pragma once
// The series whose stored occurrences do not hold the account's whole coverage window: the occurrence limit cut
// their last expansion, or a listing expanded them for its own range since. A listing of a range they may not hold
// expands them for that range itself (or says it cannot). Kept in memory by account; an expansion of the window
// that fits takes the series off again.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::calendar::recurrence {

// An expansion of `event_id` for the coverage window, cut by the limit or not.
void note_expansion(const std::string& account_id, const std::string& event_id, bool cut);
// A listing wrote the series' occurrences of [start, end] ("%Y-%m-%dT%H:%M:%SZ"), whole.
void note_listed(const std::string& account_id, const std::string& event_id, std::string start, std::string end);

struct CutSeries {
  std::string event_id;
  std::optional<std::pair<std::string, std::string>> held;  // the range its rows hold whole, when a listing wrote it
};
std::vector<CutSeries> cut_series_of(const std::string& account_id);

}  // namespace brimlet::calendar::recurrence
