#pragma once
// The occurrence a recurrence id names. Rows keep it as a date, a wall time of the series' zone or a UTC time; a
// RECURRENCE-ID writes the same in compact form with the zone as its TZID. Occurrences are compared as the
// instants (or, in an all-day series, the days) they name, never as texts: the same occurrence has a wall-time and
// a UTC spelling, and the web UI sends points with "Z" or an offset.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/ical/occurrence_key.h"
#include "calendar/models.h"
#include "error/ipc_error.h"

namespace brimlet::commands::calendar {

using caldav::ical::OccurrenceId;
using caldav::ical::read_occurrence_id;

// The start of a timed occurrence: a UTC time as it is, a wall time in the named zone, else in the computer's (a
// floating series is the viewer's wall time; a time a clock change skips counts from the hour after).
std::optional<std::chrono::sys_seconds> occurrence_start(const OccurrenceId& id, const std::optional<std::string>& zone);

// Where a shortened series now ends: an all-day series on `last_day`; a timed one before `first_gone`.
struct SeriesCut {
  bool all_day = false;
  std::chrono::sys_days last_day{};
  std::chrono::sys_seconds first_gone{};
};

// Whether the occurrence lies after the cut (none when the id does not read): the shortened rule no longer
// produces it, so its exception goes with it.
std::optional<bool> after_cut(std::string_view recurrence_id, const std::optional<std::string>& zone, const SeriesCut& cut);

// VALIDATION "error.calendar.invalid_recurrence_id" unless the text names an occurrence of the series in a form of
// the store: a date for an all-day series, a date-time (wall or UTC) for a timed one.
std::expected<void, error::IpcError> check_recurrence_id(const brimlet::calendar::models::Event& master,
                                                         std::string_view recurrence_id);

// The same, and VALIDATION "error.calendar.invalid_recurrence_id" when the id, though of the right form, names no
// occurrence of the series: none its rule or RDATEs produce (an excluded one counts: deleting it again changes
// nothing) and none of its exceptions is for. A date-time is compared as the instant it names (a wall time in the
// series' zone), a date as the day.
std::expected<void, error::IpcError> check_occurrence_of_series(
    const brimlet::calendar::models::Event& master, const std::vector<brimlet::calendar::models::Event>& exceptions,
    std::string_view recurrence_id);

}  // namespace brimlet::commands::calendar
