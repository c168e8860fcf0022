#pragma once
// Gmail calls made outside the synchroniser (commands, the draft pusher, sending, the operation queue): each takes
// a fresh token, and after a 401 forces the stored token to count as expired and runs once more with a client
// made from the renewed one.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "auth/oauth2/token_store.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "gmail/client.h"
#include "platform/app_handle.h"

namespace brimlet::gmail::auth_retry {

inline constexpr const char* kService = "gmail_api";

// Where tokens come from: the token store, or a test's stand-in.
struct TokenAccess {
  std::function<asio::awaitable<auth::oauth2::Result<std::string>>(std::string account_id)> valid_token;
  std::function<asio::awaitable<auth::oauth2::Result<void>>(std::string account_id, std::string refused)>
      force_expire;
  std::shared_ptr<const GmailConnection> connection = program_connection();
};
// The token store's "gmail_api" tokens (renewed through the backend when due).
TokenAccess stored_tokens(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app);

// NETWORK (a renewal that failed for now): transport at stage token_refresh, "[<code>] <key>[ <detail>]";
// anything else: auth, "[<code>] <key>".
GmailError map_token_error(const error::IpcError& error);

// A client bound to the account, with a valid token.
asio::awaitable<std::expected<GmailClient, GmailError>> client(const TokenAccess& tokens, std::string account_id);

using Operation = std::function<asio::awaitable<std::expected<void, GmailError>>(GmailClient)>;
// Runs `operation` with a client; after an auth error, once more with a renewed token. `label` names the call in
// log lines.
asio::awaitable<std::expected<void, GmailError>> with_auth_retry(const TokenAccess& tokens, std::string account_id,
                                                                 std::string label, Operation operation);

// The same for an operation with a value.
template <typename T, typename Op>
asio::awaitable<std::expected<T, GmailError>> with_auth_retry_value(const TokenAccess& tokens, std::string account_id,
                                                                    std::string label, Op op) {
  auto value = std::make_shared<std::optional<T>>();
  Operation run = [op = std::move(op), value](GmailClient c) -> asio::awaitable<std::expected<void, GmailError>> {
    value->reset();
    std::expected<T, GmailError> got = co_await op(std::move(c));
    if (!got) co_return std::unexpected(std::move(got.error()));
    value->emplace(std::move(*got));
    co_return std::expected<void, GmailError>{};
  };
  auto done = co_await with_auth_retry(tokens, std::move(account_id), std::move(label), std::move(run));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(**value);
}

}  // namespace brimlet::gmail::auth_retry
