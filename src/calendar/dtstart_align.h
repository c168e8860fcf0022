#pragma once
// A series whose DTSTART is not an occurrence of its rule has DTSTART (and DTEND with it) moved by whole days to
// the rule's first occurrence.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/tz/zone.h"

namespace brimlet::calendar::dtstart_align {

struct Aligned {
  std::string dtstart;
  std::optional<std::string> dtend;
};

std::optional<Aligned> align_dtstart_to_first_occurrence(std::string_view dtstart, const std::optional<std::string>& dtend,
                                                         bool all_day, const std::optional<std::string>& zone_name,
                                                         const std::optional<std::string>& rrule, std::string_view context);

std::optional<tz::Wall> parse_naive(std::string_view text);
std::string format_naive(tz::Wall value, bool utc);
std::optional<std::chrono::year_month_day> parse_date_part(std::string_view text);

// With a zone, instants moved in the zone's wall-clock calendar; without, the leading date moved and the rest kept.
struct CalcFrame {
  std::optional<tz::Zone> zone;
  std::optional<std::string> render(std::string_view text, int days) const;
};

}  // namespace brimlet::calendar::dtstart_align

namespace brimlet::calendar::recurrence {
std::string format_ical_utc(std::chrono::sys_seconds instant);
}
