#pragma once
// The sender-identity refreshes as the rest of the program calls them: the mail synchronisation rounds and an
// account's service start (through the sync neighbours), the start-up refresh, and the sign-in follow-up.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::send_as {

// The rounds' and service start's refreshes, and the sign-in follow-up's.
void install_send_as_refreshes(platform::AppHandle app);

// At start: the alias lists of every account with its own identity (main account first), then every Gmail
// account's list, one after another; each failure is the refresh's own log line.
asio::awaitable<std::expected<void, std::string>> refresh_all_on_boot(db::pool::PoolHandle pool,
                                                                      platform::AppHandle app);

}  // namespace brimlet::commands::send_as
