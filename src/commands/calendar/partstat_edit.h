#pragma once
// What an answer to an invitation changes: the user's own entry in the attendee list (found by its address in
// Unicode lower case, nothing trimmed) takes the new participation status, and a stored event row its free/busy
// transparency (busy for an acceptance, free otherwise).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/ical/records.h"
#include "calendar/models.h"

namespace brimlet::commands::calendar {

enum class PartstatScope { All, This };
std::string_view debug_name(PartstatScope scope);                 // "All", "This"
std::string_view debug_name(caldav::ical::PartstatValue value);   // "Accepted", "Declined", "Tentative"
std::string_view partstat_text(caldav::ical::PartstatValue value);  // "ACCEPTED", ...
std::string_view transp_for(caldav::ical::PartstatValue value);     // "OPAQUE" or "TRANSPARENT"

// The failure text is "error.calendar.self_not_in_attendees: " and the own address as given; nothing changes then.
std::expected<void, std::string> apply_partstat_to_event(brimlet::calendar::models::Event& event,
                                                         std::string_view own_address,
                                                         caldav::ical::PartstatValue value);
// Whether the user is among the attendees and has not answered (no PARTSTAT, or NEEDS-ACTION): an occurrence the
// series' answer then answers too.
bool awaits_answer(const brimlet::calendar::models::Event& event, std::string_view own_address);
bool awaits_answer(const std::vector<caldav::ical::ParsedAttendee>& attendees, std::string_view own_address);
std::expected<void, std::string> update_self_partstat(std::vector<caldav::ical::ParsedAttendee>& attendees,
                                                      std::string_view own_address,
                                                      caldav::ical::PartstatValue value);

}  // namespace brimlet::commands::calendar
