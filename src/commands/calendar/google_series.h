#pragma once
// The exception rows a shortened Google series no longer reaches, removed inside the caller's transaction so that
// they go together with the rule change or not at all.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/calendar/event_checks.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::commands::calendar {

// Exceptions of the series (the master never) whose occurrence, read by the Google recurrence-id rule in the
// series' zone, lies at or after `cutoff`; the count deleted. An id that gives no instant stays.
Checked<std::uint64_t> delete_stale_gmail_exceptions(db::Connection& conn, const std::string& calendar_id,
                                                     const std::string& uid, const std::string& master_id,
                                                     const std::optional<std::string>& event_timezone,
                                                     std::chrono::sys_seconds cutoff);

}  // namespace brimlet::commands::calendar
