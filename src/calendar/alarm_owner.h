#pragma once
// Which occurrence of a series rings an alarm at an instant of its own: the reminder pass rings it with that one,
// and the occurrence listing shows it on that one alone.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/models.h"
#include "calendar/recurrence/instances.h"
#include "calendar/tz/zone.h"
#include "db/sqlite.h"

namespace brimlet::calendar::alarm_owner {

// An occurrence's start and end as instants; one stored with its end at its start lasts a day when it is a date,
// and is an instant otherwise.
struct Span {
  tz::Instant begin{}, end{};
};
std::optional<Span> span_of(const recurrence::ExpandedInstance& row);

// Among occurrences that carry the alarm, in the order of their starts: the first still running at `at` or beginning
// after it, or, when all have ended by then, the last of them (an alarm after the series' end still rings).
std::optional<std::size_t> owner_index(const std::vector<Span>& carriers, tz::Instant at);

// The owner of the alarm at `at` among the occurrences of the master's series (its exceptions in their places) that
// `carries` says hold it: looked for over the two days around the instant, then in the year after, then in the year
// before. None when the series has no such occurrence there.
recurrence::ExpandResult<std::optional<recurrence::ExpandedInstance>> owner_occurrence(
    db::Connection& conn, const models::Event& master, tz::Instant at,
    const std::function<bool(const recurrence::ExpandedInstance&)>& carries);

// The start (as the instances table stores it) of the occurrence of the series of `master_id` that owns the alarm at
// `at`, the carriers told by the texts of the master and its exceptions; none when the event is no series or no
// occurrence carries it.
recurrence::ExpandResult<std::optional<std::string>> owner_begin_time(db::Connection& conn, std::string_view master_id,
                                                                      tz::Instant at);

}  // namespace brimlet::calendar::alarm_owner
