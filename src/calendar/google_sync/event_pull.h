#pragma once
// The pull of one Google calendar: incremental by its sync token, or in full from 183 days back; cancelled
// series and occurrences removed or stored as such, exceptions saved after every master of the listing, one full
// re-listing after an expired token, stale series removed after a full listing, orphan exceptions after every one.
// Read-only calendars that keep losing their token rest for six hours.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "calendar/google_sync/client.h"
#include "calendar/google_sync/store_calls.h"
#include "gmail/calendar/map.h"
#include "db/sqlite.h"
#include "rt/cancellation.h"

namespace brimlet::calendar::google_sync {

enum class Memory { last_full_sync_ok, read_only_full_sync_cooldown };
// Whether the memory holds the key and fewer than `seconds` whole seconds have passed since it was recorded.
bool within(Memory memory, const std::string& key, std::int64_t seconds);
void remember(Memory memory, const std::string& key);
// Tests only: both memories emptied.
void forget_memories_for_tests();

// One mapped event into the events table (see event_save.cpp).
asio::awaitable<GResult<void>> save_event_row(db::pool::PoolHandle pool, std::string calendar_id,
                                              std::string account_id, gmail::calendar::map::MappedEvent event);

// The same save on a connection the caller holds inside its transaction (a page of a pull).
GResult<void> save_event_row_on_conn(db::Connection& conn, const std::string& calendar_id,
                                      const std::string& account_id, const gmail::calendar::map::MappedEvent& event);

// What a pull changed besides the saves it counts.
struct PullStats {
  std::int64_t deleted = 0;
};

// The clean-ups after a listing. The stale deletion takes the calendar id, the cut-off and the listing's uids as a
// JSON array; the orphan clean-up the calendar id. Both walk indexes: the series with an instance after the cut-off
// through the instances' event and end, the occurrences through the calendar's exception rows alone.
inline constexpr const char* kStaleDeletionSql =
    "DELETE FROM events WHERE calendar_id = ?1 AND uid IN (SELECT e.uid FROM events e WHERE e.calendar_id = ?1 "
    "AND e.recurrence_id IS NULL AND e.dirty = 0 AND ( EXISTS (SELECT 1 FROM instances i WHERE i.event_id = "
    "e.id AND i.end_time > ?2) OR (e.rrule IS NULL AND e.rdate IS NULL AND COALESCE(e.dtend, e.dtstart) > ?2) ) "
    "AND e.uid NOT IN (SELECT value FROM json_each(?3)))";
inline constexpr const char* kOrphanCleanupSql =
    "DELETE FROM events WHERE calendar_id = ? AND recurrence_id IS NOT NULL AND dirty = 0 AND NOT "
    "EXISTS ( SELECT 1 FROM events m WHERE m.calendar_id = events.calendar_id AND m.uid = "
    "events.uid AND m.recurrence_id IS NULL )";

// The number of masters, single events and exceptions saved.
asio::awaitable<GResult<std::int64_t>> sync_calendar_events(std::string account_id, std::string calendar_id,
                                                            std::string google_calendar_id, db::pool::PoolHandle pool,
                                                            const GoogleCalendarClient& client,
                                                            rt::CancellationToken cancel,
                                                            PullStats* stats = nullptr);

}  // namespace brimlet::calendar::google_sync
