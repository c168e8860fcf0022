#pragma once
// The calendar-folder list of the web UI: listing, visibility and the sync switch. A CalDAV folder's switch also
// keeps the account's sync-target setting, which travels with the user's settings, in step with the row.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "calendar/models.h"
#include "calendar/requests.h"
#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

asio::awaitable<Checked<nlohmann::ordered_json>> list_calendars(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<Checked<void>> set_calendar_visible(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                    std::string calendar_id, bool visible);
asio::awaitable<Checked<void>> set_calendar_sync(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                 std::string calendar_id, bool sync);

// The whole switch of a CalDAV folder: the sync-target list, `is_sync`, the change events and, switched on, a pull
// of that one folder in the background. `context` names the caller for the settings push and the auto-sync events.
asio::awaitable<Checked<void>> apply_calendar_sync(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                   brimlet::calendar::models::Calendar calendar, bool enable,
                                                   std::string context);

// VALIDATION "error.calendar.read_only_folder_manage_blocked" for a read-only folder.
Checked<void> ensure_folder_manageable(const brimlet::calendar::models::Calendar& calendar);
// MKCALENDAR under the account's calendar home, then the row and the sync-target entry; the new row's id.
asio::awaitable<Checked<std::string>> create_calendar(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                      std::string account_id,
                                                      brimlet::calendar::requests::CreateCalendarRequest request);
asio::awaitable<Checked<void>> update_calendar(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                               brimlet::calendar::requests::UpdateCalendarRequest request);
// The collection goes first; its events, todos and instances go with the row.
asio::awaitable<Checked<void>> delete_calendar(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                               std::string calendar_id);

// The manual sync of one account: {"calendars_synced", "events_synced", "todos_synced", "message"}.
asio::awaitable<Checked<nlohmann::ordered_json>> sync_calendars(db::pool::PoolHandle pool,
                                                                std::optional<platform::AppHandle> app,
                                                                std::string account_id);

// Lets the share-invitation reply switch a new shared folder on through the same routine.
void install_calendar_sync_switch(std::optional<platform::AppHandle> app);

}  // namespace brimlet::commands::calendar
