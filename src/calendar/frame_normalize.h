#pragma once
// The UTC times the web UI sends for a zoned timed event, moved into wall times of the event's zone before save.
#include <optional>
#include <string>
#include <string_view>

#include "calendar/tz/zone.h"

namespace brimlet::calendar::frame_normalize {

struct Frame {
  std::string dtstart;
  std::optional<std::string> dtend, exdate;  // absent: the caller keeps its own value
};

std::optional<Frame> to_event_timezone_frame(std::string_view dtstart, const std::optional<std::string>& dtend,
                                             const std::optional<std::string>& exdate, bool all_day,
                                             const std::optional<std::string>& zone_name);
// "%Y-%m-%dT%H:%M:%SZ" as the zone's wall time "%Y-%m-%dT%H:%M:%S".
std::optional<std::string> shift_iso(std::string_view utc_text, const tz::Zone& zone);

}  // namespace brimlet::calendar::frame_normalize
