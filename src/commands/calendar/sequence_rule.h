#pragma once
// The SEQUENCE an organizer's write carries. Attendees' clients take an update only when its SEQUENCE grew
// (RFC 5546 2.1.4), so each change of an event's time, recurrence or location raises it by one; a change of any
// other property, and an attendee's own answer, leaves it.
#include <cstdint>
#include <optional>
#include <string>

namespace brimlet::commands::calendar {

// The event's times before and after a write, each a start and an optional end in a zone (none: floating or UTC).
struct EventTimes {
  std::string dtstart;
  std::optional<std::string> dtend, duration, zone;
  bool all_day = false;
};

// Whether the two name the same span: the same start and end instants (whatever form each is written in) and the
// same duration.
bool same_times(const EventTimes& before, const EventTimes& after);

// The SEQUENCE to write: the caller's when it gave one and it does not fall below the stored one, else the stored
// one; raised to one past the stored one when the write changes the time, recurrence or location.
std::int64_t next_sequence(std::int64_t stored, const std::optional<std::int32_t>& requested, bool significant);

}  // namespace brimlet::commands::calendar
