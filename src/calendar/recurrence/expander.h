#pragma once
// The recurrence-set expander: reads the DTSTART, RRULE, EXDATE and RDATE lines the store writes and yields the
// occurrences between two instants in order. libical iterates the rule over floating wall times; turning those
// into instants (a skipped hour read an hour later, a repeated hour its earlier instant), the excluded and added
// dates, the limit and the bound on iterations are ours.
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/tz/zone.h"

namespace brimlet::calendar::recurrence {

struct RecurrenceSet {
  tz::Wall start_wall{};
  bool all_day = false;
  std::optional<tz::Zone> zone;   // none: floating or a date, read in the local zone at expansion
  bool utc = false;               // DTSTART ended in "Z"
  std::optional<std::string> rrule;
  std::vector<tz::Instant> exdates, rdates;
  // The end of an RDATE given as a period, by its start: that occurrence ends there, not after the event's length.
  std::map<tz::Instant, tz::Instant> rdate_ends;
  // The zone the start's wall times are read in.
  tz::Zone frame() const;
};

// The expander's own message when the text cannot be read (an unknown TZID, an unreadable value or rule).
#ifdef __cpp_lib_expected
std::expected<RecurrenceSet, std::string> parse_set(std::string_view text);
#endif
// The same reading for code built where std::expected is missing (the fuzz build's clang 14 on libstdc++ 12):
// the set, or none with the message in `error`.
std::optional<RecurrenceSet> read_set(std::string_view text, std::string& error);

// Whether an RRULE value (without its name) is a rule the expander reads: not empty, with a frequency, nothing
// libical refuses. libical reads a number's leading digits and stops at a line break: what a write may send is
// judged by `rule_in_grammar` (rule_grammar.h) first.
bool rule_reads(std::string_view rrule);

struct Occurrence {
  tz::Instant instant;
  tz::Wall wall;  // in the set's frame
  // The wall time the rule named: the same as `wall`, except in a skipped hour, which `instant` reads later.
  tz::Wall named{};
};
struct Occurrences {
  std::vector<Occurrence> items;
  bool truncated = false;  // the limit, or the bound on iterations, cut the list
};

// The occurrences with from <= instant <= to, ascending, at most `limit`; iterations before `from` are bounded too,
// so an old dense rule with COUNT cannot spin.
Occurrences between(const RecurrenceSet& set, tz::Instant from, tz::Instant to, std::size_t limit);

// Iterations allowed before the window and between kept occurrences, beyond the limit.
inline constexpr std::size_t kMaxIterations = 500'000;
// The CPU time one call may step a rule before it reaches the window: a rule whose BY parts must be walked from a
// start years back gives up (and says it was cut) rather than hold a worker for seconds.
inline constexpr std::chrono::milliseconds kMostSteppingTime{250};

// Whether more than `limit` occurrences surely lie between the two instants, known without stepping the rule: a
// rule of fixed steps that are one occurrence each counts them from its start, COUNT, UNTIL and excluded dates
// (less what clock changes can take away). False when that cannot be told so.
bool surely_more_than(const RecurrenceSet& set, tz::Instant from, tz::Instant to, std::size_t limit);

}  // namespace brimlet::calendar::recurrence
