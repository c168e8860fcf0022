#pragma once
// The backend client's answer to a 401: given the token that was refused, a token to retry with. A newer token
// stored by a concurrent rotation is reused without a network call; otherwise the account's single-flight
// renewal runs. The token that failed is never handed back.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "platform/http/client.h"

namespace brimlet::auth::rework::refresh_fn {

asio::awaitable<platform::http::RefreshResult> rotate_or_reuse(db::pool::PoolHandle pool,
                                                               std::optional<platform::AppHandle> app,
                                                               std::shared_ptr<platform::http::ZephHttpClient> client,
                                                               std::string account_id, std::string failed_token);

// The reusable callback bound to one account; every call owns copies of what it needs.
platform::http::RefreshFn make_rework_refresh_fn(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                 std::shared_ptr<platform::http::ZephHttpClient> client,
                                                 std::string account_id);
// For client paths that call it at most once; behaves exactly like the reusable form.
platform::http::RefreshFn make_rework_refresh_fn_once(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                      std::shared_ptr<platform::http::ZephHttpClient> client,
                                                      std::string account_id);

}  // namespace brimlet::auth::rework::refresh_fn
