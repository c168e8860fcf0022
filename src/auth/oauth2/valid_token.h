#pragma once
// A provider access token ("gmail_api", "quorvane") that is not due for renewal, renewed through the backend
// first when it is; and the forced expiry a caller runs after the provider refused a token, so that its one retry
// renews it. The common path (token not due) takes no lock.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/oauth2/token_store.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::auth::oauth2 {

// Whether the token must be renewed at `now`: 30 s before expiry for every service; for "gmail_api" already 300 s
// before expiry, once a minute has passed since it was written.
bool needs_refresh(std::string_view service, const StoredOAuthToken& token, Instant now);

// The backend renewal: the new access token and its lifetime in seconds, or NETWORK (transient) / AUTH (refused).
using Renewer = std::function<asio::awaitable<Result<std::pair<std::string, std::int64_t>>>(
    db::pool::PoolHandle pool, std::string account_id, std::optional<platform::AppHandle> app)>;
Renewer backend_renewer();

asio::awaitable<Result<std::string>> get_valid_access_token(db::pool::PoolHandle pool,
                                                            std::optional<platform::AppHandle> app,
                                                            std::string account_id, std::string service,
                                                            Renewer renew = backend_renewer());

// `refused`: the access token the provider just refused, when the caller has it.
asio::awaitable<Result<void>> force_expire_token_if_stale(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string service, std::optional<std::string> refused);

// The access token stored for the service now, none when there is none (or it cannot be read).
asio::awaitable<std::optional<std::string>> stored_access_token(db::pool::PoolHandle pool, std::string account_id,
                                                                std::string service);

// After a refusal met by a run that started with `started_with` (the stored token then): nothing when another task
// has stored a new token since (renewing it again would only ask the backend twice; told under the lock a renewal
// holds while it stores), else as force_expire_token_if_stale without a refused token.
asio::awaitable<Result<void>> force_expire_unless_renewed_since(db::pool::PoolHandle pool, std::string account_id,
                                                                std::string service,
                                                                std::optional<std::string> started_with);

}  // namespace brimlet::auth::oauth2
