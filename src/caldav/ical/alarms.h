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

// When one VALARM of an event rings, as its TRIGGER says: seconds from the event's start or from its end
// (RELATED=END), or an instant of its own.
struct EventTrigger {
  enum class Anchor { start, end, instant };
  Anchor anchor = Anchor::start;
  std::int64_t seconds = 0;
  calendar::tz::Instant at{};
  friend bool operator==(const EventTrigger&, const EventTrigger&) = default;
};

// The triggers of one VEVENT, in the order written, and what places them against its start: the VEVENT's own
// start and length (DTEND less DTSTART, or its DURATION), read only when a trigger needs them.
struct EventAlarms {
  std::vector<EventTrigger> triggers;
  std::optional<calendar::tz::Instant> start;
  std::optional<std::int64_t> length;
  // The VEVENT is a series' master (a rule, dates of its own, or occurrences the text overrides): an instant of its
  // own rings with one occurrence, which only the series' occurrences tell.
  bool recurring = false;
};

// The alarms of the VEVENT that is the occurrence `recurrence_id` names (in any form: occurrences are matched by
// the instant they name in the series' frame, the text's own zones included), or of the master when none is given.
EventAlarms read_event_alarms(std::string_view ical, const std::optional<std::string>& recurrence_id);

// Each trigger as seconds from the event's start: an end-related one over the event's length, an absolute one from
// its start (not for a series' master), so that a list of offsets says when each rings. One that cannot be placed
// is left out.
std::vector<std::int64_t> offsets_from_start(const EventAlarms& alarms);

// `offsets_from_start` of `read_event_alarms`.
std::vector<std::int64_t> extract_alarm_seconds(std::string_view ical, const std::optional<std::string>& recurrence_id);

// `params_upper` is the upper-cased part of a TRIGGER line before its first ':'.
bool todo_trigger_is_absolute(std::string_view params_upper, std::string_view value);

// The line's value as a UTC instant when the line is the property `name` (a date gives local midnight).
std::optional<calendar::tz::Instant> todo_prop_datetime(std::string_view line, std::string_view name);

// The instants at which the VALARMs of every VTODO in the text fire, VTODO by VTODO, in line order.
std::vector<calendar::tz::Instant> extract_todo_alarm_times_in(std::string_view ical);

}  // namespace brimlet::caldav::ical
