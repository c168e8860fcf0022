#pragma once
// Where a series ends when it is ended or split at a point: the UNTIL just before it, the shortened rule, the key
// exceptions are compared with, and the exceptions that lie at or after it.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "calendar/models.h"
#include "calendar/requests.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/occurrence_id.h"
#include "commands/calendar/split_point.h"
#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::commands::calendar {

struct SeriesEnd {
  SplitInstant at;
  std::chrono::sys_seconds cutoff;  // the first whole second not before the point
  std::string until;                // the UNTIL value, in the master's all-day form
  std::string rrule;                // the master's rule ended by that UNTIL
  SeriesCut cut;                    // what that rule no longer reaches
};

// Refuses a point that does not read as RFC 3339 and one no UNTIL can be formed for.
Checked<SeriesEnd> series_end_at(const brimlet::calendar::models::Event& master, const std::string& split_at);

// Exception rows (tombstones included) whose occurrence lies after the cut, their recurrence ids read in the
// master's zone.
asio::awaitable<Checked<std::vector<std::string>>> later_exception_ids(db::pool::PoolHandle pool,
                                                                       brimlet::calendar::models::Event master,
                                                                       SeriesCut cut);

// The later half's rule of a split: the existing end carried over, a COUNT less the rule's own occurrences before
// the point; refused when it cannot be counted or nothing is left.
Checked<std::string> carried_split_rule(const brimlet::calendar::models::Event& master,
                                        const brimlet::calendar::requests::SplitRecurringEventRequest& request,
                                        std::chrono::sys_seconds cutoff);

// On the caller's transaction: the Google master's rule shortened (dirty, its ETag moved to last_known_etag) and
// its exceptions from the cut-off on deleted; the count deleted.
Checked<std::uint64_t> shorten_gmail_series_on_conn(db::Connection& conn, const brimlet::calendar::models::Event& master,
                                                    const std::string& rrule, std::chrono::sys_seconds cutoff);

}  // namespace brimlet::commands::calendar
