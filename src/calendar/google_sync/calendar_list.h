#pragma once
// The account's Google calendar list mirrored into local calendars: every page read, one row per calendar
// (access level, primary mark, Meet support), new calendars switched on, calendars no longer listed removed
// unless they still hold unsent edits.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "calendar/google_sync/client.h"
#include "calendar/google_sync/store_calls.h"
#include "gmail/calendar/models.h"

namespace brimlet::calendar::google_sync {

struct CalendarListItem {
  std::string calendar_id;  // local row id
  std::string google_id;    // the row's url
  bool sync = false;
};

// The name a calendar is shown under: the override, the summary (for the primary calendar not one that merely
// repeats its id), the account's display name for the primary calendar, else the id.
std::string google_calendar_name(const gmail::calendar::models::CalendarListEntry& entry,
                                 const std::optional<std::string>& display_name);
// 'owner', 'writer', else 'read-only'.
std::string google_access_level(const std::optional<std::string>& role);
// Whether the conference properties allow "hangoutsMeet".
bool supports_meet(const std::optional<std::string>& conference_properties);

asio::awaitable<GResult<std::vector<CalendarListItem>>> sync_calendar_list(db::pool::PoolHandle pool,
                                                                           const GoogleCalendarClient& client,
                                                                           std::string account_id);
// The list alone, for a new account's first discovery: no events, no pushes, no sync tokens.
asio::awaitable<GResult<std::size_t>> discover_calendars_only_inner(db::pool::PoolHandle pool, std::string account_id,
                                                                    std::optional<platform::AppHandle> app);

}  // namespace brimlet::calendar::google_sync

namespace brimlet::calendar::google_sync {
// The first discovery's list: under the account's "calendar" lock; after a refused token, the token expired and
// one more run.
asio::awaitable<GResult<std::size_t>> discover_calendars_only(db::pool::PoolHandle pool, std::string account_id,
                                                              std::optional<platform::AppHandle> app);
}  // namespace brimlet::calendar::google_sync
