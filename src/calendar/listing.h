#pragma once
// The calendar view's reads: the stored occurrences of a range with the display fields of their event, exception
// and calendar (growing the account's coverage window first), the master events touching a range, and the time
// readers of stored instance times.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "calendar/models.h"
#include "calendar/tz/zone.h"
#include "db/pool.h"

namespace brimlet::calendar::listing {

// Succeeds when the window covers the range afterwards, or when the range cannot be read (nothing is expanded).
asio::awaitable<std::expected<void, std::string>> ensure_covered(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string start, std::string end);
// The instances as the web UI's JSON array, ordered by begin time; the texts are bound as received.
asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> list_event_instances_json(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   std::string start, std::string end);
asio::awaitable<std::expected<std::vector<models::Event>, std::string>> list_events(db::pool::PoolHandle pool,
                                                                                    std::string account_id,
                                                                                    std::string start, std::string end);

// The one statement behind list_event_instances_json (account id, end, start, start), for comparisons of its cost.
std::string_view instance_listing_statement();

std::expected<tz::Instant, std::string> parse_instance_ts_in(std::string_view text);
std::expected<tz::Instant, std::string> parse_local_lenient_ts_in(std::string_view text);

}  // namespace brimlet::calendar::listing
