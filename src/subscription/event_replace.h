#pragma once
// A feed's events replace the subscription calendar's in one transaction: readers see all old or all new events,
// and a feed that does not read leaves the old ones as they were.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::subscription::event_replace {

// Lines that open `component` ("BEGIN:VEVENT", any ASCII case, blanks around the line and the name allowed).
std::size_t count_begin_lines(std::string_view text, std::string_view component);

void set_event_end_timezone_on_tx(db::Connection& conn, const std::string& event_id,
                                  const std::optional<std::string>& timezone);

struct ReplaceCounts {
  std::size_t main = 0;
  std::size_t exceptions = 0;
};

asio::awaitable<std::expected<ReplaceCounts, error::IpcError>> replace_calendar_events_atomic(
    db::pool::PoolHandle pool, std::string calendar_id, std::string account_id, std::string_view ics_text);

}  // namespace brimlet::subscription::event_replace
