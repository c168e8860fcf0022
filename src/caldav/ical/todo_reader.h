#pragma once
// Calendar resources read into `ParsedTodo` records, as the pull stores them. Nothing here fails: a text that does
// not read gives no records, with a debug line.
#include <cstddef>
#include <string_view>
#include <vector>

#include "caldav/ical/records.h"

namespace brimlet::caldav::ical {

// The VTODOs of a VCALENDAR text, one per UID in the order of first appearance: the master (no RECURRENCE-ID)
// when the text has one, else the first override, since a todo row holds one record per UID. A VTODO without UID
// gets a new version-4 UUID.
std::vector<ParsedTodo> parse_vtodos(std::string_view text);
// The same records, and how many VTODOs of the text hold a DUE, DTSTART or COMPLETED that does not read (the
// records hold such a to-do without it): a resource read in part is not the server's copy of it.
struct ResourceTodos {
  std::vector<ParsedTodo> todos;
  std::size_t unreadable = 0;
};
ResourceTodos read_resource_todos(std::string_view text);

}  // namespace brimlet::caldav::ical
