#pragma once
// The FREEBUSY periods of a free-busy-query answer, read as plain iCalendar lines. Nothing fails here: a period
// that cannot be read, or does not end after it starts, is left out with a warning, and the rest is still read.
#include <string>
#include <string_view>
#include <vector>

#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {

struct FreeBusyPeriod {
  calendar::tz::Instant start{}, end{};
  std::string type;  // the FBTYPE value in upper case, "BUSY" when none is given
  friend bool operator==(const FreeBusyPeriod&, const FreeBusyPeriod&) = default;
};

// In the order read: not sorted, merged or clipped. Every date-time is taken as UTC.
std::vector<FreeBusyPeriod> parse_vfreebusy(std::string_view body);

// Whether the text holds a VFREEBUSY component at all (a 2xx answer without one says nothing about the attendee).
bool has_vfreebusy(std::string_view body);

}  // namespace brimlet::caldav::ical
