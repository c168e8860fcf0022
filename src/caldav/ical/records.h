#pragma once
// What the iCalendar reader hands to the calendar store: one VEVENT with its attendees and attachments, the answer
// the web UI sends to an invitation, and the refusal of the attendee-response writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::ical {

struct ParsedAttendee {
  std::string email;  // "mailto:" removed, trimmed; never empty
  std::optional<std::string> cn, role, partstat, cutype;
  std::optional<bool> rsvp;
  friend bool operator==(const ParsedAttendee&, const ParsedAttendee&) = default;
};

struct ParsedAttachment {
  std::optional<std::string> managed_id, filename;
  std::optional<std::int64_t> size;
  std::optional<std::string> fmttype, url;
  friend bool operator==(const ParsedAttachment&, const ParsedAttachment&) = default;
};

// An organizer or author: the address without "mailto:" and its common name.
struct CalendarAddress {
  std::string email;
  std::optional<std::string> cn;
  friend bool operator==(const CalendarAddress&, const CalendarAddress&) = default;
};

// One VEVENT as read. Times are in the layer's text forms: "%Y-%m-%d" (all-day), "%Y-%m-%dT%H:%M:%S" (a wall
// time, its zone apart in `event_timezone`), "%Y-%m-%dT%H:%M:%SZ" (UTC).
struct ParsedEvent {
  std::string uid;
  std::optional<std::string> summary, description, location;
  std::string dtstart;
  std::optional<std::string> dtend;
  bool all_day = false;
  std::optional<std::string> rrule, status, duration, event_timezone, event_end_timezone, exdate, rdate;
  std::optional<std::string> organizer, organizer_cn;
  std::optional<std::string> recurrence_id, color, transp, classification;
  std::optional<std::uint32_t> sequence;
  std::vector<ParsedAttendee> attendees;
  std::optional<CalendarAddress> ni_author;
  std::vector<ParsedAttachment> attachments;
  friend bool operator==(const ParsedEvent&, const ParsedEvent&) = default;
};

// One VTODO as read. DUE, DTSTART and COMPLETED in the todo row's text forms: "%Y-%m-%d" (a date),
// "%Y-%m-%dT%H:%M:%S" (floating) or "%Y-%m-%dT%H:%M:%SZ" (an instant; a zoned time is brought to UTC so it keeps its
// moment without a zone column). `status` as written; the store lower-cases it.
struct ParsedTodo {
  std::string uid;
  std::optional<std::string> summary, description, location, due, start_date, rrule, exdate, status, completed;
  std::int64_t priority = 0;
  friend bool operator==(const ParsedTodo&, const ParsedTodo&) = default;
};

// Why an attendee's answer could not be written; nothing is sent then.
struct IcalError {
  enum class Kind { AttendeeNotFound, EmptyVevent } kind;
  std::string text;  // the answering address, or which VEVENT had no writable start
  // `AttendeeNotFound("a@b")`, quotes and backslashes of the text escaped.
  std::string debug() const;
  friend bool operator==(const IcalError&, const IcalError&) = default;
};

enum class PartstatValue { ACCEPTED, DECLINED, TENTATIVE };

}  // namespace brimlet::caldav::ical
