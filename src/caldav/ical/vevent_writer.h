#pragma once
// One event, field by field, into the exact resource text that is stored and PUT: the calendar header, the
// VTIMEZONE of each zone it names and one VEVENT, a series master or single event, or an exception of a series. A
// start that cannot be read gives an empty text (and an error line) so that no broken resource is ever sent;
// callers test for it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/ical/component.h"
#include "caldav/ical/records.h"
#include "caldav/ical/text_input.h"

namespace brimlet::caldav::ical {

struct EventFields {
  std::string uid;
  std::string summary;  // written even when empty
  std::string dtstart;
  std::optional<std::string> dtend;  // left out when a duration is given
  std::optional<std::string> location, description;
  bool all_day = false;
  std::optional<std::string> duration;
  std::optional<std::string> time_zone;  // TZID of DTSTART, DTEND and EXDATE, not checked
  std::optional<std::string> rrule, exdate;  // master only
  std::optional<std::string> status, color, transp, classification;
  std::optional<std::int64_t> sequence;  // wide enough for every SEQUENCE the reader accepts
  std::optional<std::vector<std::int64_t>> alarms;  // signed seconds from the start
  std::optional<std::vector<ParsedAttendee>> attendees;
  std::optional<CalendarAddress> organizer, author;
  std::optional<std::vector<ParsedAttachment>> attachments;  // master only
  std::optional<std::string> stored_ical;  // the text this one replaces: its own VTIMEZONE blocks are kept
};

std::string to_ical_vevent_with_attachments(const EventFields& event);
std::string to_ical_vevent_exception(const EventFields& event, std::string_view recurrence_id,
                                     const std::optional<std::string>& recurrence_id_tz);

// None when the start is usable, else "dtstart 가 empty" or "dtstart parse 불가".
std::optional<std::string> validate_dtstart(std::string_view dtstart, bool all_day);
void apply_dtstart(Component& vevent, std::string_view dtstart, const std::optional<std::string>& time_zone,
                   bool all_day);
void apply_dtend(Component& vevent, std::string_view dtstart, std::string_view dtend,
                 const std::optional<std::string>& time_zone, bool all_day);
// A UTC date-time with the mark, else one in the zone when given, else a floating one.
Property to_date_perhaps_time(std::string name, const DateTimeInput& value, const std::optional<std::string>& time_zone);
void append_attendees_organizer_author(Component& vevent, const std::optional<std::vector<ParsedAttendee>>& attendees,
                                       const std::optional<CalendarAddress>& organizer,
                                       const std::optional<CalendarAddress>& author);
// The calendar header (VERSION, PRODID, CALSCALE) around one component, rendered.
std::string build_calendar_with(Component component);
// -900 gives "-PT15M", 0 "PT0M"; no day unit, so one day is "PT24H".
std::string seconds_to_ical_trigger(std::int64_t seconds);
// One VALARM block per offset, inserted before the last "END:VEVENT".
std::string insert_event_alarms(std::string text, const std::vector<std::int64_t>& alarms);

}  // namespace brimlet::caldav::ical
