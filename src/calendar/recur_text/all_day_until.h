#pragma once
// The UNTIL of an all-day series written as a date-time by a client in some zone, turned into the last day the
// client meant.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::calendar::recur_text::all_day_until {

// The value of the first part named UNTIL (ASCII case ignored), trimmed; a leading "RRULE:" is skipped.
std::optional<std::string> extract_until(std::string_view rule);
// The last day of an all-day series for an UNTIL value and an optional zone id.
std::optional<std::chrono::year_month_day> all_day_until_last_date(std::string_view until,
                                                                   const std::optional<std::string>& zone_id);
// The date itself before 12:00:00, the next one from then on.
std::chrono::year_month_day nearest_midnight(std::chrono::year_month_day date, std::int64_t seconds_of_day);
// Every UNTIL part gets the new value; everything else is kept as written.
std::string replace_until(std::string_view rule, std::string_view value);
// A date-time UNTIL becomes the series' last day as "%Y%m%d".
std::string normalize_all_day_rrule_until(std::string_view rule, const std::optional<std::string>& zone_id);

// "%Y%m%d".
std::string compact_date(std::chrono::year_month_day date);

}  // namespace brimlet::calendar::recur_text::all_day_until
