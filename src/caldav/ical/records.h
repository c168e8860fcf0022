#pragma once
// What the iCalendar reader hands to the calendar store: attendees and attachments of one VEVENT, and the answer
// the web UI sends to an invitation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

enum class PartstatValue { ACCEPTED, DECLINED, TENTATIVE };

// The JSON word of an answer; refused words give the error text that names the three accepted ones.
std::expected<PartstatValue, std::string> partstat_from_word(std::string_view word);
std::string_view partstat_word(PartstatValue value);

}  // namespace brimlet::caldav::ical
