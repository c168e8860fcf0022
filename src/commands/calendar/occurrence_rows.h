#pragma once
// The stored exception row of one occurrence of a series. Rows written before every reader named occurrences in
// the series' frame, or by a client that wrote the id in UTC, may hold another form of the same occurrence's id:
// the row is found by the instant the id names, never by its text alone.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "caldav/ical/occurrence_key.h"
#include "calendar/models.h"
#include "db/pool.h"

namespace brimlet::commands::calendar {

// How the series of `master` names its occurrences.
caldav::ical::SeriesFrame series_frame_of(const brimlet::calendar::models::Event& master);

// The live exception row of the series whose id names the occurrence `recurrence_id` does (a store form, floating
// ids read in the series' zone); the row with exactly that text first. The store's failure text on failure.
asio::awaitable<std::expected<std::optional<brimlet::calendar::models::Event>, std::string>> find_occurrence_exception(
    db::pool::PoolHandle pool, const brimlet::calendar::models::Event& master, std::string recurrence_id);

}  // namespace brimlet::commands::calendar
