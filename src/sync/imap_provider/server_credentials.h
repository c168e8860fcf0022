#pragma once
// Where and as whom an account logs in to its IMAP server: the server-settings row, and the stored password or a
// fresh OAuth access token.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "mail/imap_client/login.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider {

using provider::SyncError;

// The token service whose access token an OAuth account presents to IMAP and SMTP (XOAUTH2).
inline constexpr std::string_view kOAuthService = "quorvane";

struct ServerCredentials {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  mail::imap_client::ImapAuth auth;
  // The account's "security" setting; anything but "starttls" is implicit TLS, never plaintext.
  mail::imap_client::Security security = mail::imap_client::Security::tls;
};

// Tests the token before the database is read and again after the credential was read (dropping it when the
// account was stopped meanwhile). Failures: cancelled; storage for an unreadable or missing settings row;
// connection or auth for a token that cannot be had; auth for a password that cannot be read.
asio::awaitable<std::expected<ServerCredentials, SyncError>> get_imap_auth_cancellable(
    db::pool::PoolHandle pool, std::string account_id, std::optional<rt::CancellationToken> token);

}  // namespace brimlet::sync::imap_provider
