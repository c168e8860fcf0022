#pragma once
// Every OAuth token the client holds for an account: one encrypted row per (account, service) in `oauth_tokens`.
// The plain tokens exist only in the records handed to callers; what goes to storage is always cipher text.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/sqlite.h"
#include "error/ipc_error.h"

namespace brimlet::auth::oauth2 {

template <typename T>
using Result = std::expected<T, error::IpcError>;

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct StoredOAuthToken {
  std::string access_token;
  std::string provider;
  std::string token_type;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  Instant expires_at;
  Instant updated_at;  // the Unix epoch when the stored text does not parse
};

struct PreparedOAuthToken {
  std::string id;
  std::string service;
  std::string provider;
  std::string access_token;  // cipher text
  std::string token_type;
  std::string expires_at;    // RFC 3339
  std::string written_at;    // RFC 3339, for created_at and updated_at
  std::optional<std::string> refresh_token;  // cipher text
  std::optional<std::string> scope;
};

// What a sign-in or a renewal hands to the store.
struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_type = "Bearer";
  std::optional<std::string> scope;
  std::int64_t lifetime_seconds = 0;
};

// now + lifetime, kept within years 1900 to 2200 so that any lifetime a server sends gives a storable instant.
Instant expiry_after(Instant now, std::int64_t lifetime_seconds);

Result<PreparedOAuthToken> prepare_oauth_token(std::string service, std::string provider, const TokenSet& tokens);
// The upsert of one prepared row, on a connection the caller holds (inside its transaction when it has one).
db::DbResult<void> write_prepared(db::Connection& conn, const std::string& account_id, const PreparedOAuthToken& row);

asio::awaitable<Result<std::optional<StoredOAuthToken>>> get_oauth_token(db::pool::PoolHandle pool,
                                                                         std::string account_id, std::string service);
asio::awaitable<Result<void>> store_oauth_token(db::pool::PoolHandle pool, std::string account_id,
                                                std::string service, std::string provider, TokenSet tokens);
asio::awaitable<Result<void>> delete_oauth_token_for_service(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string service);
// Every row of the account, the backend pair included, and its renewal lock.
asio::awaitable<Result<void>> revoke_oauth_token(db::pool::PoolHandle pool, std::string account_id);

// AUTH "error.auth.token_row_missing" with the detail "<label> <service>"; logs why a sign-in is needed.
error::IpcError token_row_missing_error(std::string_view account_label, std::string_view service);

}  // namespace brimlet::auth::oauth2
