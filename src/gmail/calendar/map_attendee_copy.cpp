/*
 * Compares an update request with the stored event on the fields the guests share, and can put the
 * stored values back into the request. Texts are compared trimmed, times as moments and guests by
 * address, so a mere difference in spelling does not count as a change. After
 * preserve_attendee_copy_shared_fields has run, attendee_copy_changes_shared_fields returns false
 * for the same pair.
 */
#include "gmail/calendar/attendee_copy.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "ascii/ascii.h"
#include "gmail/calendar/map.h"

namespace brimlet::gmail::calendar::map {
namespace {

// Blank text counts as absent, so "  " equals an unset field. The view points into the argument,
// which must outlive it.
std::optional<std::string_view> guest_rule_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view v = *text;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return v;
}

bool guest_rule_texts_differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return guest_rule_text(a) != guest_rule_text(b);
}

// Sorting makes guest order irrelevant, but duplicates still count. Only addresses are returned,
// so a changed answer or name is no difference.
std::vector<std::string> guest_addresses(const std::vector<brimlet::calendar::models::EventAttendee>& attendees) {
  std::vector<std::string> out;
  out.reserve(attendees.size());
  for (const auto& a : attendees) {
    out.push_back(ascii::lower(guest_rule_text(a.email).value_or("")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool attendee_copy_changes_shared_fields(const brimlet::calendar::models::Event& stored,
                                         const brimlet::calendar::requests::UpdateEventRequest& request) {
  if (guest_rule_texts_differ(std::optional<std::string>(request.summary), stored.summary)) return true;
  if (guest_rule_texts_differ(request.description, stored.description)) return true;
  if (guest_rule_texts_differ(request.location, stored.location)) return true;
  if (request.all_day != stored.all_day) return true;
  // A request without a zone is read in the stored one, so leaving it out does not move the event.
  const std::optional<std::string>& zone = request.event_timezone ? request.event_timezone : stored.event_timezone;
  if (instant_key(request.dtstart, request.all_day, zone) !=
      instant_key(stored.dtstart, stored.all_day, stored.event_timezone)) {
    return true;
  }
  // Also guards the dereference of stored.dtend below.
  if (request.dtend.has_value() != stored.dtend.has_value()) return true;
  if (request.dtend && instant_key(*request.dtend, request.all_day, zone) !=
                           instant_key(*stored.dtend, stored.all_day, stored.event_timezone)) {
    return true;
  }
  // A request that leaves the rule out counts as unchanged.
  if (request.rrule && guest_rule_texts_differ(*request.rrule, stored.rrule)) return true;
  return guest_addresses(request.attendees) != guest_addresses(stored.attendees);
}

// Members not assigned here, such as reminders, keep the request's values.
void preserve_attendee_copy_shared_fields(const brimlet::calendar::models::Event& stored,
                                          brimlet::calendar::requests::UpdateEventRequest& request) {
  request.summary = stored.summary.value_or("");
  request.description = stored.description;
  request.location = stored.location;
  request.dtstart = stored.dtstart;
  request.dtend = stored.dtend;
  request.all_day = stored.all_day;
  request.duration = stored.duration;
  request.event_timezone = stored.event_timezone;
  request.classification = stored.classification;
  request.attendees = stored.attendees;
  // These are cleared, not copied from the stored event.
  request.event_end_timezone.reset();
  request.rrule.reset();
  request.exdate.reset();
  request.sequence.reset();
}

}  // namespace brimlet::gmail::calendar::map
