#pragma once
// Provider access tokens (Google, the suite) renewed through the backend, which holds the account's provider
// connection: one attempt with the backend token, then, for authentication failures only, one rotation of the
// backend token (or a new registration when the pair is gone) and one more attempt. A persisting user-lookup
// failure is believed only after the grace rule.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::auth::rework::gmail_token {

// The provider token and its lifetime in seconds (60 to 3600).
using TokenLifetime = std::pair<std::string, std::uint64_t>;
using Result = std::expected<TokenLifetime, error::IpcError>;

// The lifetime an "expiresAt" value gives at `now` (Unix seconds): epoch seconds or milliseconds, as a number or
// a decimal text, or an RFC 3339 time; 3600 when it is missing, unreadable or past.
std::uint64_t parse_expires_at(const nlohmann::json* value, std::int64_t now);

asio::awaitable<Result> obtain_access_token(db::pool::PoolHandle pool,
                                            std::shared_ptr<platform::http::ZephHttpClient> client,
                                            std::string graphql_address, std::string account_id);

asio::awaitable<Result> refresh_access_token_with_client(db::pool::PoolHandle pool,
                                                         std::shared_ptr<platform::http::ZephHttpClient> client,
                                                         std::string account_id,
                                                         std::optional<platform::AppHandle> app);
// With the shared backend client.
asio::awaitable<Result> refresh_access_token_via_zeph(db::pool::PoolHandle pool, std::string account_id,
                                                      std::optional<platform::AppHandle> app);

}  // namespace brimlet::auth::rework::gmail_token
