#pragma once
// The date-or-date-time values of DTSTART, DTEND and RECURRENCE-ID, their text forms, and the conversions the
// invitation code and the writers need. Nothing here fails: what cannot be read gives no value.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "caldav/ical/component.h"
#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {

struct DatePerhapsTime {
  enum class Kind { date, floating, utc, zoned } kind = Kind::date;
  std::chrono::year_month_day date{};  // for `date`
  calendar::tz::Wall wall{};           // for the three date-times (a UTC one's reading in UTC)
  std::string tzid;                    // for `zoned`, as written
  friend bool operator==(const DatePerhapsTime&, const DatePerhapsTime&) = default;
};

// A date (VALUE=DATE, or eight digits), a floating or UTC date-time, or one with a TZID parameter.
std::optional<DatePerhapsTime> read_date_perhaps_time(const Property& property);
// "%Y-%m-%d", "%Y-%m-%dT%H:%M:%S" (floating and zoned; the zone is not part of it) or "%Y-%m-%dT%H:%M:%SZ".
std::string date_perhaps_time_to_string(const DatePerhapsTime& value);

std::string format_date(std::chrono::year_month_day date);
std::string format_wall(calendar::tz::Wall wall);
std::string format_utc(calendar::tz::Instant instant);

// The wall time in the zone: the only instant, the earlier of a repeated hour, none in a skipped hour.
std::optional<calendar::tz::Instant> resolve_local_instant(calendar::tz::Wall wall, const calendar::tz::Zone& zone);

// Milliseconds since 1970 of an event time: an all-day "%Y-%m-%d" at midnight UTC, otherwise the time in the zone
// (a text ending in "Z" is UTC already).
std::optional<std::int64_t> ical_datetime_to_epoch_ms(std::string_view text, const std::optional<std::string>& zone,
                                                      bool all_day);

// The day after the start when the end lies on or before it; none when either is unreadable or the end is later.
std::optional<std::chrono::year_month_day> all_day_exclusive_end(std::string_view start, std::string_view end);

}  // namespace brimlet::caldav::ical
