#pragma once
// Renewal of an account's backend token pair through the "RefreshReworkToken" mutation, one renewal per account
// at a time in the process. The pair is replaced or deleted only by compare-and-set on the stored refresh-token
// text, so a renewal never overwrites a pair that another writer (a registration) stored after its own read.
// A definitely dead refresh token deletes the pair and tells the web UI; a temporary failure keeps it; a failed
// user lookup ("refresh token has expired") is believed only when it persists.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::auth::rework::refresh {

using RefreshOutcome = std::expected<void, error::IpcError>;

inline constexpr std::string_view kRefreshLane = "refresh";
inline constexpr std::string_view kObtainLane = "obtain";
inline constexpr std::int64_t kGraceGapSeconds = 600;

// The backend's GraphQL address, from the configured API base.
std::string graphql_url();

// The single-flight renewal. A success means the stored pair is current (this renewal stored it, or another
// writer replaced it meanwhile); callers read the new access token from the store. Every caller that passed a
// handle emits "auth:rework_restored" on success.
asio::awaitable<RefreshOutcome> refresh_rework_token_with_optional_handle(
    std::shared_ptr<platform::http::ZephHttpClient> client, std::string graphql_address, db::pool::PoolHandle pool,
    std::string account_id, std::optional<platform::AppHandle> app);

asio::awaitable<RefreshOutcome> refresh_rework_token(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                     std::shared_ptr<platform::http::ZephHttpClient> client,
                                                     std::string account_id);

// Renewals in flight (tests: a dropped caller leaves none behind once the work ends).
std::size_t renewals_in_flight();

}  // namespace brimlet::auth::rework::refresh
