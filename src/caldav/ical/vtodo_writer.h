#pragma once
// A todo into the VCALENDAR text with one VTODO (and the VTIMEZONE of each zone it names) that is stored and PUT.
// Lines of the stored text the program does not manage (X- properties, CATEGORIES, ATTENDEE ...) are carried over,
// then the percentage, then the VALARMs; a zone a carried line names keeps the stored text's own block.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::caldav::ical {

struct TodoFields {
  std::string uid;
  std::string summary;
  std::optional<std::string> due, start;  // dates, local date-times or instants (written in UTC)
  std::optional<std::string> location;
  std::int64_t priority = 0;  // clamped to 0..10
  std::string status;
  std::optional<std::string> description;
  std::optional<std::string> rrule;   // the RRULE value
  std::optional<std::string> exdate;  // the EXDATE value as stored
  std::optional<std::vector<std::string>> valarm_blocks;
  std::optional<std::string> completed_at;  // RFC 3339
  std::optional<std::string> stored_ical;
  // The edit leaves the due (the start) as it was: the stored VTODO's own line, when it has one, is written as it
  // stands in place of one made from `due` (`start`).
  bool keep_stored_due = false;
  bool keep_stored_start = false;
};

std::string to_ical_vtodo(const TodoFields& todo);

}  // namespace brimlet::caldav::ical
