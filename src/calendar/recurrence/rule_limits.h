#pragma once
// What RFC 5545 (3.3.10) asks of a rule beyond its grammar: BYWEEKNO only in a yearly rule, BYMONTHDAY not in a
// weekly one, BYYEARDAY not in a daily, weekly or monthly one, an ordinal on BYDAY only in a monthly or yearly rule
// (and not beside BYWEEKNO), BYSETPOS only beside another BY part, and an UNTIL of the start's own form. A rule
// outside these has no occurrences the RFC gives: libical lists none of some and drops a part of others, so the
// expander takes none of them, and the commands refuse them before anything is written.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::calendar::recurrence {

// Why the parts of a rule in the grammar do not go together, or cannot be expanded as RFC 5545 gives them (BYSETPOS
// over weeks of the year or another calendar scale); none when they can.
std::optional<std::string> why_not_expanded(std::string_view rrule);

// The form of a series' start: a date, a wall time of no zone, or an instant (UTC, or a wall time in a zone).
enum class StartForm { date, floating, fixed };
// Whether the rule's UNTIL (if any) suits that start: a date beside a date, a date-time beside a date-time, and in
// UTC beside an instant.
bool until_fits_start(std::string_view rrule, StartForm start);

}  // namespace brimlet::calendar::recurrence
