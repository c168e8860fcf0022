#pragma once
// The one reader of an account's backend access token for everybody else. The token is rotated before use when
// its expiry is near, and the web UI hears "auth:rework_expired" when an account has lost its backend session.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "auth/oauth2/jwt_claims.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::auth::rework::token_provider {

template <typename T>
using Result = std::expected<T, error::IpcError>;

// Seconds before expiry at which a token is rotated: half its lifetime, at most 30 (30 without a usable `iat`).
std::int64_t rotation_margin(const oauth2::JwtTimeClaims& claims);
// exp - now, saturated at the 64-bit limits.
std::int64_t remaining_seconds(const oauth2::JwtTimeClaims& claims, std::int64_t now);
// Whether a token with these claims is rotated at `now`.
bool needs_rotation(const oauth2::JwtTimeClaims& claims, std::int64_t now);

// The stored token, decrypted; NOT_FOUND "error.rework.token_not_found" without a row.
asio::awaitable<Result<std::string>> read_rework_access_token(db::pool::PoolHandle pool, std::string account_id);
// False only for a missing row; other failures are errors.
asio::awaitable<Result<bool>> has_rework_credential(db::pool::PoolHandle pool, std::string account_id);
// The token, rotated first when it is near expiry; a failed rotation gives the token still stored.
asio::awaitable<Result<std::string>> get_rework_access_token(db::pool::PoolHandle pool, std::string account_id);
// The same, and "auth:rework_expired" when the account has no token and is not being onboarded.
asio::awaitable<Result<std::string>> get_rework_access_token_signaled(db::pool::PoolHandle pool,
                                                                      std::string account_id);

}  // namespace brimlet::auth::rework::token_provider
