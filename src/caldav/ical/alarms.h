#pragma once
// VALARM triggers read out of stored iCalendar text: an event's as signed offsets from its start, a todo's as
// absolute UTC instants. Pure text functions; what cannot be read is skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {

// "[-|+]P[nW][nD][T[nH][nM][nS]]" in signed seconds; none when no unit was read or the text is malformed.
std::optional<std::int64_t> parse_duration_to_seconds(std::string_view text);

// The value of a RECURRENCE-ID line (parameters ignored), trimmed; none for any other line.
std::optional<std::string> alarm_line_recurrence_id(std::string_view line);

// The TRIGGER offsets of the VEVENT whose RECURRENCE-ID has the digits of `recurrence_id`, or of the master when
// none is given, in the order written. Absolute triggers are left out.
std::vector<std::int64_t> extract_alarm_seconds(std::string_view ical, const std::optional<std::string>& recurrence_id);

// `params_upper` is the upper-cased part of a TRIGGER line before its first ':'.
bool todo_trigger_is_absolute(std::string_view params_upper, std::string_view value);

// The line's value as a UTC instant when the line is the property `name` (a date gives local midnight).
std::optional<calendar::tz::Instant> todo_prop_datetime(std::string_view line, std::string_view name);

// The instants at which the VALARMs of every VTODO in the text fire, VTODO by VTODO, in line order.
std::vector<calendar::tz::Instant> extract_todo_alarm_times_in(std::string_view ical);

}  // namespace brimlet::caldav::ical
