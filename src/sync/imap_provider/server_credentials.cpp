#include "sync/imap_provider/server_credentials.h"

#include <limits>
#include <utility>

#include "account/credential.h"
#include "auth/oauth_tokens.h"
#include "sync/imap_provider/cancel.h"

namespace brimlet::sync::imap_provider {
namespace {

struct SettingsRow {
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string security;
  std::string auth_type;
  std::string email;
};

std::string query_failed(std::string_view detail) {
  return "error.database.query_failed: imap server_config: " + std::string(detail);
}

asio::awaitable<std::expected<SettingsRow, SyncError>> read_settings(db::pool::PoolHandle pool,
                                                                     const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(SyncError::storage(query_failed(conn.error().text())));
  auto stmt = conn->get().prepare(
      "SELECT s.host, s.port, s.username, s.security, a.auth_type, a.email FROM server_configs s "
      "JOIN accounts a ON a.id = s.account_id WHERE s.account_id = ? AND s.server_type = 'imap'");
  if (!stmt) co_return std::unexpected(SyncError::storage(query_failed(stmt.error().text())));
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(SyncError::storage(query_failed(row.error().text())));
  if (!*row) co_return std::unexpected(SyncError::storage(query_failed("no IMAP server settings for the account")));
  SettingsRow settings{stmt->column_text(0), stmt->column_int(1), stmt->column_text(2),
                       stmt->column_text(3), stmt->column_text(4), stmt->column_text(5)};
  co_return settings;
}

std::string oauth_failure(const error::IpcError& error) {
  return "error.sync.imap_sync_failed: oauth token: " + error.display();
}

asio::awaitable<std::expected<mail::imap_client::ImapAuth, SyncError>> read_auth(db::pool::PoolHandle pool,
                                                                                 const std::string& account_id,
                                                                                 const SettingsRow& row) {
  if (row.auth_type == "oauth2") {
    auto token = co_await auth::get_valid_access_token(pool, account_id, std::string(kOAuthService));
    if (!token) {
      // A network failure, or no sign-in subsystem to ask at all, says nothing about the user's sign-in: neither
      // may ask them to sign in again.
      if (token.error().code == error::ErrorCode::network || token.error() == auth::token_service_unavailable())
        co_return std::unexpected(SyncError::connection(oauth_failure(token.error())));
      co_return std::unexpected(SyncError::auth(oauth_failure(token.error())));
    }
    mail::imap_client::ImapAuth xoauth2 = mail::imap_client::XOAuth2Auth{row.email, std::move(*token)};
    co_return xoauth2;
  }
  auto password = co_await account::credential::get_password_db(pool, account_id, "imap");
  if (!password)
    co_return std::unexpected(
        SyncError::auth("error.sync.imap_sync_failed: credential: " + password.error().display()));
  mail::imap_client::ImapAuth login = mail::imap_client::PasswordAuth{std::move(*password)};
  co_return login;
}

}  // namespace

asio::awaitable<std::expected<ServerCredentials, SyncError>> get_imap_auth_cancellable(
    db::pool::PoolHandle pool, std::string account_id, std::optional<rt::CancellationToken> token) {
  if (auto live = check_cancelled(token); !live) co_return std::unexpected(live.error());

  auto row = co_await read_settings(pool, account_id);
  if (!row) co_return std::unexpected(row.error());
  if (row->port < 0 || row->port > std::numeric_limits<std::uint16_t>::max())
    co_return std::unexpected(SyncError::storage(query_failed("port out of range: " + std::to_string(row->port))));

  auto auth = co_await read_auth(pool, account_id, *row);
  if (!auth) co_return std::unexpected(auth.error());

  // A stop that came while the credential was read drops it here, before anyone logs in with it.
  if (auto live = check_cancelled(token); !live) co_return std::unexpected(live.error());

  ServerCredentials out;
  out.host = std::move(row->host);
  out.port = static_cast<std::uint16_t>(row->port);
  out.username = std::move(row->username);
  out.auth = std::move(*auth);
  out.security = mail::imap_client::parse_security(row->security).value_or(mail::imap_client::Security::tls);
  co_return out;
}

}  // namespace brimlet::sync::imap_provider
