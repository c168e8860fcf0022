#pragma once
// What kind of invitation mail a calendar text is: its METHOD and, for an answer, the attendee's PARTSTAT. One
// implementation serves the mail parser and the calendar side.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/ical/records.h"

namespace brimlet::caldav::ical {

// The calendar's own METHOD (only the header counts), upper case.
std::optional<std::string> parse_ical_method(std::string_view text);
// "invited", "cancelled", or the answer of a REPLY or COUNTER ("accepted", "declined", "tentative").
std::optional<std::string> invite_type_label(std::string_view method, const std::vector<ParsedAttendee>& attendees,
                                             std::optional<std::string_view> own_address);

}  // namespace brimlet::caldav::ical
