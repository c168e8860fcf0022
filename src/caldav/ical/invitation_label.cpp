#include "caldav/ical/invitation_label.h"

#include "mime_parser/mail/ical.h"

namespace brimlet::caldav::ical {

std::optional<std::string> parse_ical_method(std::string_view text) {
  return mime_parser::mail::parse_ical_method(text);
}

std::optional<std::string> invite_type_label(std::string_view method, const std::vector<ParsedAttendee>& attendees,
                                             std::optional<std::string_view> own_address) {
  std::vector<mime_parser::mail::IcalAttendee> plain;
  plain.reserve(attendees.size());
  for (const auto& a : attendees) plain.push_back({a.email, a.partstat});
  return mime_parser::mail::invite_type_label(method, &plain, own_address);
}

}  // namespace brimlet::caldav::ical
