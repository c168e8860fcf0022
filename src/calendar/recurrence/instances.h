#pragma once
// Recurring events turned into `instances` rows for a window: one event at a time, an exception row in place of
// its occurrence, cancelled occurrences dropped, and the event's rows rewritten only when the set changed.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar/models.h"
#include "calendar/recurrence/expander.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::calendar::recurrence {

template <typename T>
using ExpandResult = std::expected<T, std::string>;

struct ExpandedInstance {
  std::string begin_time, end_time;
  std::optional<std::string> exception_event_id, recurrence_id;
  friend auto operator<=>(const ExpandedInstance&, const ExpandedInstance&) = default;
};

inline constexpr std::string_view kRruleParseFailed = "error.calendar.rrule_parse_failed: ";
inline constexpr std::string_view kRangeParseFailed = "error.calendar.range_parse_failed: ";

// At most `most_occurrences` of them when it is not 0, else as many as the window's length allows.
ExpandResult<Occurrences> collect_occurrences_within_window(const RecurrenceSet& set, const models::Event& event,
                                                            std::string_view range_start, std::string_view range_end,
                                                            std::size_t most_occurrences = 0);

// `expected_updated_at`: the event's version when it was read; the write is skipped when an edit moved it since
// (the edit's own expansion writes its rows).
asio::awaitable<ExpandResult<std::size_t>> replace_instances_if_changed(
    db::pool::PoolHandle pool, std::string event_id, std::vector<ExpandedInstance> instances, bool background,
    std::optional<std::string> expected_updated_at = std::nullopt);

// The same with the event's stored rows as the caller read them.
asio::awaitable<ExpandResult<std::size_t>> write_instances_if_changed(
    db::pool::PoolHandle pool, std::string event_id, std::vector<ExpandedInstance> instances,
    std::vector<ExpandedInstance> stored, bool background, std::optional<std::string> expected_updated_at);

asio::awaitable<ExpandResult<std::size_t>> expand_event_instances_with_admission(db::pool::PoolHandle pool,
                                                                                 models::Event event,
                                                                                 std::string range_start,
                                                                                 std::string range_end, bool background);
asio::awaitable<ExpandResult<std::size_t>> expand_event_instances(db::pool::PoolHandle pool, models::Event event,
                                                                  std::string range_start, std::string range_end);
// The account is read a page of `page_events` masters at a time, so its memory stays bounded by a page.
inline constexpr std::size_t kExpansionPageEvents = 500;
asio::awaitable<ExpandResult<std::size_t>> expand_all_instances_with_admission(
    db::pool::PoolHandle pool, std::string account_id, std::string range_start, std::string range_end, bool background,
    std::size_t page_events = kExpansionPageEvents);
// The same for the masters whose series was written at `changed_since` (a store stamp) or later, and those that
// have no rows: what an expansion that completed as of that stamp may have left behind.
asio::awaitable<ExpandResult<std::size_t>> expand_changed_instances_with_admission(
    db::pool::PoolHandle pool, std::string account_id, std::string changed_since, std::string range_start,
    std::string range_end, bool background, std::size_t page_events = kExpansionPageEvents);

// What a series with more occurrences in the range than one expansion holds gets: its first occurrences up to the
// limit (a listing's own range), or no rows at all, which costs no stepping (a coverage window, of which such a
// series' first occurrences hold a day or so: a listing expands it for its own range instead).
enum class WhenCut { first_occurrences, no_rows };

// The computed rows of one event (no database access beyond what the caller passes in).
ExpandResult<std::vector<ExpandedInstance>> compute_instances(const models::Event& event,
                                                              const std::vector<models::Event>& exceptions,
                                                              std::string_view range_start, std::string_view range_end,
                                                              bool* truncated = nullptr,
                                                              std::size_t* occurrence_count = nullptr,
                                                              WhenCut when_cut = WhenCut::first_occurrences,
                                                              std::size_t most_occurrences = 0);

// The rows these masters have in a range, computed with their exceptions and the zones their own texts define, and
// not written: for a reader that cannot take the stored rows, which hold the coverage window wherever the last
// listing put it. A rule that cannot be read gives the master's one row at its own start, as a pass stores it.
// Pairs of master id and row, by master in the order given.
ExpandResult<std::vector<std::pair<std::string, ExpandedInstance>>> compute_rows_on_conn(
    db::Connection& conn, const std::vector<models::Event>& masters, std::string_view range_start,
    std::string_view range_end);

// The masters (of those given) that have an occurrence beginning in [from, to), each with the first such begin,
// computed from their rules in the zones their own texts define; none for a rule given up on before it reached the
// range, which may occur there too. Exceptions are not read: an occurrence counts where its rule puts it.
struct FirstOccurrence {
  std::string event_id;
  std::optional<tz::Instant> begin;
};
ExpandResult<std::vector<FirstOccurrence>> first_occurrences_on_conn(db::Connection& conn,
                                                                     const std::vector<models::Event>& masters,
                                                                     tz::Instant from, tz::Instant to);

// One series expanded for a listing's own range, its first `most_occurrences` when it has more there, and written
// if they changed; whether the limit cut them (or its rule cannot be expanded, when it keeps the row at its start). It leaves the account's cut series as they are.
asio::awaitable<ExpandResult<bool>> expand_series_for_listing(db::pool::PoolHandle pool, models::Event event,
                                                              std::string range_start, std::string range_end,
                                                              std::size_t most_occurrences);

}  // namespace brimlet::calendar::recurrence
