#pragma once
// The calendar view's reads: the stored occurrences of a range with the display fields of their event, exception
// and calendar (growing the account's coverage window first), the master events touching a range, and the time
// readers of stored instance times.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "calendar/listing_window.h"
#include "calendar/models.h"
#include "calendar/tz/zone.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::calendar::listing {

// Grows the account's window towards the range and expands it: true when the window then holds the range whole (or
// the range cannot be read, when nothing is expanded), false when the range is wider than one window may be and the
// window holds only the part from the range's start.
asio::awaitable<std::expected<bool, std::string>> ensure_covered(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string start, std::string end);
// What a listing knows before it walks the rows of the series whose stored rows stop before the range's end.
struct SeriesBounds {
  // Expanded for the listing up to their share of it, the limit cut: their rows stop after the last one listed.
  std::unordered_set<std::string> cut_by_expansion;
  // With occurrences from `window_end` ("%Y-%m-%dT%H:%M:%SZ") on, which a range wider than one coverage window
  // leaves out, each with the begin of the first of them (`window_end` when its rule cannot tell): their rows stop
  // there.
  std::unordered_map<std::string, std::string> beyond_window;
  std::string window_end;
};
// The instances as the web UI's JSON array (text), ordered by begin time: those whose instants meet the range, a
// date or floating time taken in the computer's zone (bounds that do not read are compared as texts). The answer
// stays within kAnswerBytes (BRIMLET_LISTING_ANSWER_BYTES for tests), of which the series share an eighth: a
// series with more rows in the range than its share lists its first ones. Each series not listed whole (cut here,
// or by `bounds`) has its rows marked "truncated", and one mark after the rows that names it and where its rows
// stop. The events without a mark of their own (single events, series listed whole) fill the rest in begin order;
// where the answer is full they stop together, told by one mark of where.
inline constexpr std::size_t kAnswerBytes = std::size_t{24} << 20;  // far below the IPC frame's 40 MiB
asio::awaitable<std::expected<std::string, std::string>> list_event_instances_text(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 std::string start, std::string end,
                                                                                 SeriesBounds bounds = {});
// What list_event_instances answers: the range covered first, then its instances, each series that could not be
// listed whole in it marked.
asio::awaitable<std::expected<std::string, std::string>> covered_instances_text(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              std::string start, std::string end);
asio::awaitable<std::expected<std::vector<models::Event>, std::string>> list_events(db::pool::PoolHandle pool,
                                                                                    std::string account_id,
                                                                                    std::string start, std::string end);

// The two statements behind the listing's rows, for comparisons of their cost and checks of their plans: the walk
// over the window's instances (end, the starts' lower bound, start, start), and the read of an occurrence's event
// (event id, exception id or null, account id) run once for each event or exception the walk meets. The shown
// calendars' colours and names are read once beside them.
std::string_view instance_window_statement();
// What the walk binds for a range, in its order: the widened end, the starts' lower bound, the end and start in the
// store's UTC form (the texts as received when the range does not read) and the widened start.
struct WindowBinds {
  std::string narrowing_end, lower, end, start, narrowing_start;
};
WindowBinds instance_window_binds(std::string_view start, std::string_view end, std::string lower,
                                  const std::optional<listing_window::Window>& window);
std::string_view occurrence_event_statement();
// The earliest start an instance meeting a range from `start` can have, as a date text the stored starts compare
// with: the start's date less the account's longest instance (every account's, without one) and two days. Empty (no
// bound) when `start` does not begin with a date, there are no instances, or a stored time cannot be read as one.
db::DbResult<std::string> instance_starts_lower_bound(db::Connection& conn, std::optional<std::string_view> account_id,
                                                      std::string_view start);

std::expected<tz::Instant, std::string> parse_instance_ts_in(std::string_view text);
std::expected<tz::Instant, std::string> parse_local_lenient_ts_in(std::string_view text);

}  // namespace brimlet::calendar::listing
