#pragma once
// The bodies of the event write commands, apart from their IPC registration: each saves locally first and
// answers; the server write follows in the background (CalDAV) or through the Google calendar push (Gmail).
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "calendar/requests.h"
#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

// The new row's id.
asio::awaitable<Checked<std::string>> create_event(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                   std::string account_id,
                                                   brimlet::calendar::requests::CreateEventRequest request);
asio::awaitable<Checked<void>> update_event(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                            std::string account_id,
                                            brimlet::calendar::requests::UpdateEventRequest request);
// An attendee's copy keeps the organizer's fields: only colour, transparency and alarms stay as requested.
void pin_update_request_to_stored(brimlet::calendar::requests::UpdateEventRequest& request,
                                  const brimlet::calendar::models::Event& stored);
asio::awaitable<Checked<void>> delete_event(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                            std::string account_id, std::string event_id);

}  // namespace brimlet::commands::calendar
