#pragma once
// A Gmail account's calendar rows reach Google through its calendar synchronisation, not resource by resource: an
// event command that changed one starts a push-and-pull run of the account in the background and tells the web UI
// when it starts and how it ended.
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

void spawn_gmail_push(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id);

}  // namespace brimlet::commands::calendar
