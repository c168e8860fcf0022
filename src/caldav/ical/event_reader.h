#pragma once
// Calendar resources, feed texts and invitation files read into `ParsedEvent` records. Nothing here fails: a text
// that does not read gives no records, a VEVENT without a readable DTSTART is skipped; both with a debug line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/ical/component.h"
#include "caldav/ical/records.h"

namespace brimlet::caldav::ical {

// Every VEVENT of the resource; of records sharing UID and RECURRENCE-ID the highest SEQUENCE (on a tie the
// first). Records come in the order of their first appearance.
std::vector<ParsedEvent> parse_calendar_resource(std::string_view text);
// The first VEVENT of a VEVENT text or a whole calendar; none when it has no readable DTSTART.
std::optional<ParsedEvent> parse_vevent(std::string_view text);
std::optional<ParsedEvent> event_to_parsed(const Component& vevent);
// An all-day series whose UNTIL is a UTC date-time gets a date UNTIL, read in the zone the resource hints at.
void apply_all_day_until_tz_hint(ParsedEvent& event, const Component& vevent, std::string_view resource_text);

// Each VTIMEZONE block of a resource text whose TZID no zone rule knows becomes a zone of that name (reading a
// resource does this already; a store read after a restart calls it for the text it kept).
void adopt_resource_zones(std::string_view resource_text);

// The text itself when it holds "BEGIN:VCALENDAR", else the text wrapped in a minimal calendar.
std::string ensure_vcalendar(std::string_view text);
// A single property's value; for a repeatable name all values joined with ",".
std::optional<std::string> get_prop_value(const Component& component, std::string_view name);

}  // namespace brimlet::caldav::ical
