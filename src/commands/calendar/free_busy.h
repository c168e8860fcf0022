#pragma once
// The free/busy lookup of the event editor.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "calendar/requests.h"
#include "commands/calendar/event_checks.h"
#include "db/pool.h"

namespace brimlet::commands::calendar {

// "free", "busy_unavailable", "busy_tentative", else "busy" (an unknown or empty type included).
std::string_view fbtype_text(std::string_view type);

// [{"email", "intervals": [{"start", "end", "fbtype"}], "unknown"}] in request order, duplicates kept.
asio::awaitable<Checked<nlohmann::ordered_json>> fetch_free_busy(
    db::pool::PoolHandle pool, brimlet::calendar::requests::FetchFreeBusyRequestDto request);

}  // namespace brimlet::commands::calendar
