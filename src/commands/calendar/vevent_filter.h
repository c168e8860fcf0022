#pragma once
// The stored series resource cut down before a new master VEVENT is laid over it: the exception VEVENTs that no
// longer belong to the series are dropped; every other line (the calendar's, its zones, what other clients wrote)
// stays as stored. A VEVENT that does not read stays.
#include <string>
#include <string_view>
#include <vector>

#include "caldav/ical/occurrence_key.h"
#include "commands/calendar/occurrence_id.h"

namespace brimlet::commands::calendar {

// Without the exceptions of the occurrence `recurrence_id` (in `tzid`, none for a floating or UTC id) names, in
// whatever form their RECURRENCE-ID is written.
std::string filter_out_exception_vevents(std::string_view stored, std::string_view recurrence_id,
                                         const std::optional<std::string>& tzid,
                                         const caldav::ical::SeriesFrame& frame);

// Only the masters and the exceptions whose occurrence the shortened series still reaches (a RECURRENCE-ID without
// TZID is a wall time of `series_zone`; one that does not read stays).
std::string keep_vevents_before(std::string_view stored, const SeriesCut& cut,
                                const std::optional<std::string>& series_zone);

}  // namespace brimlet::commands::calendar
