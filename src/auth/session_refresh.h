#pragma once
// The token-refresh callback that every authenticated request to the backend (the mailbox-settings clients, the
// synced settings) hands to the backend client for its one retry after a 401. It is the backend session's own
// callback: a token that another request renewed meanwhile is reused, otherwise the account's single-flight
// renewal runs. Building it does no I/O and cannot fail; build one per request.
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "platform/http/client.h"

namespace brimlet::auth::session {

// `account_id`: the account whose token the request carries. The refused token itself reaches the callback from
// the client at the time of the 401, which is what it is compared against.
platform::http::RefreshFn make_get_refresh_fn(db::pool::PoolHandle pool,
                                              std::shared_ptr<platform::http::ZephHttpClient> client,
                                              std::optional<platform::AppHandle> app, std::string account_id);

}  // namespace brimlet::auth::session
