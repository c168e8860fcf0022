/*
 * Records an invitation answer in an attendee list and, for an event, in its transparency, and
 * tells whether an answer is still due. An event's own attendees and a parsed attendee list go
 * through the same templates, so both match the user's address alike. Changes are made in place in
 * the caller's object; nothing is saved or sent here.
 */
#include "commands/calendar/partstat_edit.h"

#include "ascii/ascii.h"
#include "caldav/ical/partstat.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::commands::calendar {
namespace {

using caldav::ical::PartstatValue;

// Returns a pointer into the list, valid only while the list is not changed in size; among
// duplicate addresses the first entry wins. The decltype makes it a pointer to const for a const
// list.
template <typename Attendees>
auto own_entry(Attendees& attendees, std::string_view own_address) -> decltype(&attendees.front()) {
  const std::string me = mime_parser::mail::unicode_lower(own_address);
  for (auto& attendee : attendees)
    if (mime_parser::mail::unicode_lower(attendee.email) == me) return &attendee;
  return nullptr;
}

template <typename Attendees>
bool unanswered(const Attendees& attendees, std::string_view own_address) {
  const auto* entry = own_entry(attendees, own_address);
  // A blank PARTSTAT counts as unanswered too. A user who is not listed gives false, as there is
  // no entry to answer for.
  return entry != nullptr && (!entry->partstat || ascii::ieq(*entry->partstat, "NEEDS-ACTION") ||
                              ascii::trim(*entry->partstat).empty());
}

std::string not_attending(std::string_view own_address) {
  return "error.calendar.self_not_in_attendees: " + std::string(own_address);
}

}  // namespace

std::string_view debug_name(PartstatScope scope) { return scope == PartstatScope::All ? "All" : "This"; }

std::string_view debug_name(PartstatValue value) {
  switch (value) {
    case PartstatValue::ACCEPTED: return "Accepted";
    case PartstatValue::DECLINED: return "Declined";
    case PartstatValue::TENTATIVE: return "Tentative";
  }
  // Reached only by a value outside the three enumerators.
  return "Accepted";
}

std::string_view partstat_text(PartstatValue value) { return caldav::ical::partstat_word(value); }

std::string_view transp_for(PartstatValue value) {
  return value == PartstatValue::ACCEPTED ? "OPAQUE" : "TRANSPARENT";
}

// The lookup comes before both writes, so a failure leaves the event as it was. DECLINED, for
// example, writes that status and TRANSPARENT.
std::expected<void, std::string> apply_partstat_to_event(brimlet::calendar::models::Event& event,
                                                         std::string_view own_address, PartstatValue value) {
  auto* entry = own_entry(event.attendees, own_address);
  if (entry == nullptr) return std::unexpected(not_attending(own_address));
  entry->partstat = std::string(partstat_text(value));
  event.transp = std::string(transp_for(value));
  return {};
}

std::expected<void, std::string> update_self_partstat(std::vector<caldav::ical::ParsedAttendee>& attendees,
                                                      std::string_view own_address, PartstatValue value) {
  auto* entry = own_entry(attendees, own_address);
  if (entry == nullptr) return std::unexpected(not_attending(own_address));
  entry->partstat = std::string(partstat_text(value));
  return {};
}

bool awaits_answer(const brimlet::calendar::models::Event& event, std::string_view own_address) {
  return unanswered(event.attendees, own_address);
}

bool awaits_answer(const std::vector<caldav::ical::ParsedAttendee>& attendees, std::string_view own_address) {
  return unanswered(attendees, own_address);
}

}  // namespace brimlet::commands::calendar
