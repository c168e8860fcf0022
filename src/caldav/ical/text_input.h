#pragma once
// The date and date-time texts that the web UI, the database and iCalendar values hold, read leniently, and the
// unfolding of iCalendar continuation lines. Nothing here fails: what cannot be read gives no value.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {

// Joins continuation lines (a line feed followed by a blank or a tab) and drops every carriage return.
std::string unfold_lines(std::string_view text);

struct DateTimeInput {
  calendar::tz::Wall wall;  // the date-time as written
  bool utc = false;         // a trailing "Z" was present
  friend bool operator==(const DateTimeInput&, const DateTimeInput&) = default;
};
// Strips "-", ":" and blanks, notes and drops one trailing "Z", cuts at the first "." and reads "%Y%m%dT%H%M%S".
std::optional<DateTimeInput> parse_datetime_input(std::string_view text);

// Strips "-" and reads the first eight characters as "%Y%m%d".
std::optional<std::chrono::year_month_day> parse_date_input(std::string_view text);

// A compact or separated date-time or date in the separated form ("Z" kept); anything else stripped of its
// separators.
std::string normalize_datetime(std::string_view text);

// The instant at which the date begins in the zone (the computer's local zone unless one is given); a midnight
// skipped by a clock change gives the first instant of the date.
calendar::tz::Instant date_local_midnight_utc(std::chrono::year_month_day date);
calendar::tz::Instant date_local_midnight_utc(std::chrono::year_month_day date, const calendar::tz::Zone& zone);

// "%Y%m%dT%H%M%SZ" of an instant.
std::string format_compact_utc(calendar::tz::Instant instant);

}  // namespace brimlet::caldav::ical
