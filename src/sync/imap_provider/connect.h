#pragma once
// Opening a logged-in IMAP session for an account. An XOAUTH2 login the server refuses gets exactly one more try
// with a refreshed token, unless the refusal is one a new token cannot cure (transport, temporary, connection
// limit, a closing greeting). A retry refused again counts as needing a new sign-in only once the graced-failure
// rule says the refusals have lasted.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/session.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider {

using provider::SyncError;

// Under this key the refusals of a freshly refreshed token are counted.
inline constexpr std::string_view kGracedFailureKey = "imap_refreshed_token";
inline constexpr std::int64_t kGracedFailureGapSeconds = 3600;

// The IMAP client's connect and login; a failure is the client's failure text.
using ImapConnectFn = std::function<asio::awaitable<std::expected<mail::imap_client::ImapSession, std::string>>(
    std::string host, std::uint16_t port, mail::imap_client::Security security, std::string username,
    mail::imap_client::ImapAuth auth)>;

// What a connect depends on beyond the database; empty members mean the real ones (tests inject fakes).
struct ConnectEnvironment {
  ImapConnectFn connect;
  std::function<std::chrono::system_clock::time_point()> now;
};

asio::awaitable<std::expected<mail::imap_client::ImapSession, SyncError>> connect_imap_with_retry_cancellable(
    db::pool::PoolHandle pool, std::string account_id, std::optional<rt::CancellationToken> token);
// The same with injected dependencies. (No default argument: a braced default inside a co_await expression is
// destroyed twice by GCC 12.)
asio::awaitable<std::expected<mail::imap_client::ImapSession, SyncError>> connect_imap_with_retry_cancellable(
    db::pool::PoolHandle pool, std::string account_id, std::optional<rt::CancellationToken> token,
    ConnectEnvironment environment);

// Makes this the connector of the IMAP session pool and the IDLE tasks (which pass no token).
void install_as_pool_connector();

}  // namespace brimlet::sync::imap_provider
