#pragma once
// What the event commands ask before they record a Meet choice or split a Google series: whether the account
// organises the event, and whether the event has a Meet conference now.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "calendar/google_sync/client.h"
#include "calendar/models.h"
#include "db/pool.h"
#include "gmail/calendar/models.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::google_sync {

// None when allowed without asking Google; the server's copy when Google was asked; otherwise the error text
// ("error.calendar.google_meet_organizer_required", a database error, or a client or fetch failure's text).
using OwnerCheck = std::expected<std::optional<gmail::calendar::models::GEvent>, std::string>;
asio::awaitable<OwnerCheck> authorize_google_event_owner(std::optional<platform::AppHandle> app,
                                                         std::optional<GoogleCalendarClient> given,
                                                         db::pool::PoolHandle pool, models::Event event,
                                                         models::Calendar calendar);

// `add`: the user adds Meet (true) or removes it (false).
asio::awaitable<std::expected<void, std::string>> authorize_meet_change(std::optional<platform::AppHandle> app,
                                                                        db::pool::PoolHandle pool, models::Event event,
                                                                        models::Calendar calendar, bool add);

// Whether the event has a Meet conference: an unsent choice first, then Google's copy when the event is there,
// the stored conference when it is not or cannot be read.
asio::awaitable<std::expected<bool, std::string>> remote_meet_enabled(db::pool::PoolHandle pool, models::Event event,
                                                                      models::Calendar calendar,
                                                                      std::optional<platform::AppHandle> app);

}  // namespace brimlet::calendar::google_sync
