#pragma once
// Which occurrence of a series an id names. A RECURRENCE-ID may be a date, a floating or zoned wall time, or a UTC
// time (RFC 5545 3.8.4.4), and clients differ: one occurrence is "RECURRENCE-ID:20270112T010000Z" in one client's
// text and "RECURRENCE-ID;TZID=America/New_York:20270111T200000" in another's. Occurrences are matched by the
// instant they name, read in the series' frame, never by their digits.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::caldav::ical {

// An occurrence id as written: a date, or a date-time in UTC or not (then floating or in a zone named beside it).
struct OccurrenceId {
  std::chrono::sys_days date;
  std::optional<std::chrono::seconds> time;  // of the day; none for a date
  bool utc = false;
};

// "2024-05-01", "2024-05-01T10:00:00" or "2024-05-01T10:00:00Z", or the same without '-' and ':'; a fraction of a
// second is cut. None for anything else.
std::optional<OccurrenceId> read_occurrence_id(std::string_view text);

// How a series names its occurrences: as its DTSTART is written.
struct SeriesFrame {
  bool all_day = false;
  bool utc = false;                 // a DTSTART in UTC
  std::optional<std::string> zone;  // the TZID of a zoned DTSTART; none for a floating one (the computer's zone)
};

// The frame of a series whose DTSTART is `dtstart` (the text's compact form or the store's separated one) in `zone`.
SeriesFrame series_frame(std::string_view dtstart, const std::optional<std::string>& zone, bool all_day);

// An occurrence id as the store names it in the series' frame: "YYYY-MM-DD" in an all-day series, the series' wall
// time "YYYY-MM-DDTHH:MM:SS" in a zoned or floating one, "YYYY-MM-DDTHH:MM:SSZ" in a UTC one. `value` is a
// RECURRENCE-ID's value or the store's form, `tzid` its zone (none for a floating or UTC value). A floating value
// is read in the series' zone, so a value in the series' own zone keeps its digits (the name of a time a clock
// change skips included); one in UTC or another zone is the same instant on the series' clock. None when the value
// is no date or date-time; a zone not known here leaves the digits as written.
std::optional<std::string> occurrence_in_frame(std::string_view value, const std::optional<std::string>& tzid,
                                               const SeriesFrame& frame);

// Whether two ids (each a value and its zone) name one occurrence of the series.
bool same_occurrence(std::string_view a, const std::optional<std::string>& a_tzid, std::string_view b,
                     const std::optional<std::string>& b_tzid, const SeriesFrame& frame);

}  // namespace brimlet::caldav::ical
