#pragma once
// Calendar resources, feed texts and invitation files read into `ParsedEvent` records. Nothing here fails: a text
// that does not read gives no records, a VEVENT without a readable DTSTART is skipped; both with a debug line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/ical/component.h"
#include "caldav/ical/records.h"
#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {

// Every VEVENT of the resource; of records sharing UID and RECURRENCE-ID the highest SEQUENCE (on a tie the
// first). Records come in the order of their first appearance.
std::vector<ParsedEvent> parse_calendar_resource(std::string_view text);
// The same records, and how many VEVENTs of the resource could not be read (no readable DTSTART, or a RECURRENCE-ID
// written that does not read; the records take such a VEVENT for a master): a resource read in part is not the
// server's copy of it. A text that does not read at all gives neither.
struct ResourceEvents {
  std::vector<ParsedEvent> events;
  std::size_t unreadable = 0;
};
ResourceEvents read_resource_events(std::string_view text);
// The first VEVENT of a VEVENT text or a whole calendar; none when it has no readable DTSTART.
std::optional<ParsedEvent> parse_vevent(std::string_view text);
std::optional<ParsedEvent> event_to_parsed(const Component& vevent);
// An all-day series whose UNTIL is a UTC date-time gets a date UNTIL, read in the zone the resource hints at.
void apply_all_day_until_tz_hint(ParsedEvent& event, const Component& vevent, std::string_view resource_text);

// The zones a resource text's own VTIMEZONE blocks define under names the zone database does not know: a text's
// times are read in them (reading a resource does this already; an expansion of a stored event holds them in a
// calendar::tz::ZoneScope while it reads the event's times).
std::vector<calendar::tz::Zone> resource_zones(std::string_view resource_text);

// The text itself when it holds "BEGIN:VCALENDAR", else the text wrapped in a minimal calendar.
std::string ensure_vcalendar(std::string_view text);
// A single property's value; for a repeatable name all values joined with ",".
std::optional<std::string> get_prop_value(const Component& component, std::string_view name);

}  // namespace brimlet::caldav::ical
