#pragma once
// One event row as the text the recurrence expander reads (DTSTART, RRULE, EXDATE, RDATE lines), and the judgement
// of a rule's UNTIL against the start: an all-day UNTIL moves to the end of its last day, a damaged UNTIL near the
// epoch is dropped (the series then runs without end), any other UNTIL before the start makes an empty series.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "calendar/models.h"

namespace brimlet::calendar::recur_text::rrule_input {

struct Plausible {};
struct BeforeStart {};
struct Corrupt {
  std::string until_text;
  std::chrono::sys_seconds until, start;
};
using UntilVerdict = std::variant<Plausible, BeforeStart, Corrupt>;

std::string build(const models::Event& event);
std::string build_dtstart_line(std::string_view dtstart, bool all_day, const std::optional<std::string>& zone_name);
std::string rrule_for_expansion(std::string_view rule, bool all_day, const std::optional<std::string>& zone_id);
UntilVerdict judge_until(std::string_view rule, std::string_view dtstart, bool all_day,
                         const std::optional<std::string>& zone_id);
std::string sanitize_rrule(std::string_view rule, std::string_view dtstart, bool all_day,
                           const std::optional<std::string>& zone_id, std::string_view context);
bool is_empty_series(const models::Event& event);

// Whether the event is a recurrence set beyond its start: a rule, or dates of its own (an RDATE list). Such an
// event is expanded into its occurrences; any other has the one.
bool recurs(const models::Event& event);
// The same test as an SQL condition on the columns of the events row `table` (an alias or the table's name).
std::string recurs_sql(std::string_view table);

}  // namespace brimlet::calendar::recur_text::rrule_input
