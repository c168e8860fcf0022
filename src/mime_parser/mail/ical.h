// The small part of iCalendar reading that invitation labels need: the METHOD property, the attendees of the
// first VEVENT and the label an invitation gets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mime_parser::mail {

struct IcalAttendee {
  std::string address;                 // without "mailto:"
  std::optional<std::string> partstat;  // as written
};

struct IcalEvent {
  std::vector<IcalAttendee> attendees;
};

// First "METHOD:" line with a non-empty value before the first component, trimmed and upper-cased (CR LF read as
// LF, folds joined).
std::optional<std::string> parse_ical_method(std::string_view text);
// The first VEVENT of a VCALENDAR with its attendees; none when there is no calendar or no VEVENT.
std::optional<IcalEvent> parse_vevent(std::string_view text);
// "invited", "cancelled", "accepted", "declined" or "tentative" (see the implementation for the rules).
std::optional<std::string> invite_type_label(std::string_view method, const std::vector<IcalAttendee>* attendees,
                                             std::optional<std::string_view> sender);

}  // namespace brimlet::mime_parser::mail
