#pragma once
// Calendar resources read into `ParsedTodo` records, as the pull stores them. Nothing here fails: a text that does
// not read gives no records, with a debug line.
#include <string_view>
#include <vector>

#include "caldav/ical/records.h"

namespace brimlet::caldav::ical {

// The VTODOs of a VCALENDAR text, one per UID in the order of first appearance: the master (no RECURRENCE-ID)
// when the text has one, else the first override, since a todo row holds one record per UID. A VTODO without UID
// gets a new version-4 UUID.
std::vector<ParsedTodo> parse_vtodos(std::string_view text);

}  // namespace brimlet::caldav::ical
