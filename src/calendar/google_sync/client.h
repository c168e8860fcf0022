#pragma once
// The Google Calendar client of an account, holding a valid "gmail_api" token (renewed first when due).
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "gmail/calendar/client.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::google_sync {

using gmail::calendar::client::GoogleCalendarClient;

// A token failure for lack of network is a network error; every other one an auth error.
asio::awaitable<std::expected<GoogleCalendarClient, gmail::GmailError>> client(
    db::pool::PoolHandle pool, std::string account_id, std::optional<platform::AppHandle> app);

}  // namespace brimlet::calendar::google_sync
