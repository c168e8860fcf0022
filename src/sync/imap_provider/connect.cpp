/*
 * Logs an account in to its IMAP server and, when an OAuth token was refused, expires that token,
 * obtains credentials again and tries once more. The wording of each failure decides both whether
 * the second attempt is made and whether the caller sees an authentication or a connection error.
 * Refusals that survive the retry are counted per account, and a success on either attempt clears
 * that count. The connect function and the clock come from an environment, so both can be
 * replaced.
 */
#include "sync/imap_provider/connect.h"

#include <utility>
#include <variant>

#include "ascii/ascii.h"
#include "auth/oauth_tokens.h"
#include "auth/rework/graced_failures.h"
#include "logging/log.h"
#include "mail/imap_pool/connector.h"
#include "sync/imap_provider/cancel.h"
#include "sync/imap_provider/classify.h"
#include "sync/imap_provider/server_credentials.h"

namespace brimlet::sync::imap_provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider";

using mail::imap_client::ImapSession;
using ConnectResult = std::expected<ImapSession, SyncError>;

asio::awaitable<std::expected<ImapSession, std::string>> real_connect(std::string host, std::uint16_t port,
                                                                      mail::imap_client::Security security,
                                                                      std::string username,
                                                                      mail::imap_client::ImapAuth auth) {
  co_return co_await mail::imap_client::connect_with_auth(std::move(host), port, security, std::move(username),
                                                          std::move(auth));
}

// Takes the credentials as an argument so that the second attempt presents the refreshed ones and
// not those of the first.
asio::awaitable<std::expected<ImapSession, std::string>> connect_once(const ConnectEnvironment& environment,
                                                                      const ServerCredentials& credentials) {
  co_return co_await environment.connect(credentials.host, credentials.port, credentials.security,
                                         credentials.username, credentials.auth);
}

bool contains_greeting_bye(std::string_view text) {
  return ascii::lower(text).find("greeting bye") != std::string::npos;
}

// A refusal a fresh token may cure: not the network, not a busy or full server, not a server that said goodbye.
bool token_retry_may_help(std::string_view failure) {
  // Works by exclusion: a refusal with unfamiliar wording still earns a retry, while "[INUSE]" or
  // "connection reset" does not, since a new token changes nothing there.
  return !is_transport_failure_message(failure) && !is_transient_server_rejection(failure) &&
         !is_connection_limit_message(failure) && !contains_greeting_bye(failure);
}

// Used when no retry follows. "Invalid credentials" for a password account is an authentication
// error at once, without the grace that the token retry gets.
SyncError first_failure(std::string failure) {
  if (is_auth_failure_message(failure)) return SyncError::auth(std::move(failure));
  return SyncError::connection(std::move(failure));
}

ConnectResult succeeded(const std::string& account_id, ImapSession session) {
  // Forgets earlier refusals, so the next failure starts a new count instead of adding to one from
  // before this login.
  auth::rework::clear_graced_failures(account_id, std::string(kGracedFailureKey));
  return ConnectResult(std::move(session));
}

}  // namespace

asio::awaitable<ConnectResult> connect_imap_with_retry_cancellable(db::pool::PoolHandle pool, std::string account_id,
                                                                   std::optional<rt::CancellationToken> token) {
  ConnectEnvironment real;
  co_return co_await connect_imap_with_retry_cancellable(std::move(pool), std::move(account_id), std::move(token),
                                                         std::move(real));
}

asio::awaitable<ConnectResult> connect_imap_with_retry_cancellable(db::pool::PoolHandle pool, std::string account_id,
                                                                   std::optional<rt::CancellationToken> token,
                                                                   ConnectEnvironment environment) {
  // Each member is filled in separately, so a caller can replace the clock alone and keep the real
  // connection, or the reverse.
  if (!environment.connect) environment.connect = real_connect;
  if (!environment.now) environment.now = [] { return std::chrono::system_clock::now(); };

  auto credentials = co_await get_imap_auth_cancellable(pool, account_id, token);
  if (!credentials) co_return std::unexpected(credentials.error());

  // The token this attempt presents: only that one may be marked expired, never a newer one another task stored.
  const auto* xoauth2 = std::get_if<mail::imap_client::XOAuth2Auth>(&credentials->auth);
  // Stays empty for any other kind of login, and that alone rules out the retry below.
  const std::optional<std::string> presented_token =
      xoauth2 ? std::optional<std::string>(xoauth2->access_token) : std::nullopt;

  auto first = co_await connect_once(environment, *credentials);
  if (first) co_return succeeded(account_id, std::move(*first));
  std::string failure = std::move(first.error());
  // The failure text is classified as it came, before any prefix is added.
  if (!presented_token || !token_retry_may_help(failure)) co_return std::unexpected(first_failure(std::move(failure)));

  // Tested before the stored token is touched, so a stopped account neither loses its token nor
  // starts a refresh.
  if (auto live = check_cancelled(token); !live) co_return std::unexpected(live.error());
  logging::warn(kTarget, "XOAUTH2 인증 실패, 토큰 갱신 후 재시도: {}", failure);
  // The presented token goes along so that the store can tell whether it is still the current one.
  // If another task has already replaced it, the newer token must survive and serve the second
  // attempt.
  auto expired = co_await auth::force_expire_token_if_stale(pool, account_id, std::string(kOAuthService),
                                                             *presented_token);
  if (!expired)
    co_return std::unexpected(
        SyncError::storage("error.database.update_failed: oauth_tokens: " + expired.error().display()));

  // Credentials are fetched anew after the expiry; reusing the first set would present the refused
  // token again.
  auto refreshed = co_await get_imap_auth_cancellable(pool, account_id, token);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  auto second = co_await connect_once(environment, *refreshed);
  if (second) co_return succeeded(account_id, std::move(*second));

  // The prefix goes into the reported text only; the test below reads the server's own words.
  std::string message = "error.sync.imap_sync_failed: XOAUTH2 retry failed: " + second.error();
  // A second attempt that fails for another reason, such as a dropped connection, is not counted
  // as a refusal.
  if (!is_auth_failure_message(second.error())) co_return std::unexpected(SyncError::connection(std::move(message)));
  // A refusal right after a refresh is reported as a connection error until the counter calls it
  // permanent; only then does the caller see an authentication error. The gap constant is passed
  // along with the current time, so the verdict depends on when refusals happen as well as on
  // their number.
  const bool permanent = auth::rework::note_graced_failure_with_gap(account_id, std::string(kGracedFailureKey),
                                                                    environment.now(), kGracedFailureGapSeconds)
                             .permanent;
  if (permanent) co_return std::unexpected(SyncError::auth(std::move(message)));
  co_return std::unexpected(SyncError::connection(std::move(message)));
}

namespace {

// The pool and the IDLE tasks connect without an account token; their own stop handling ends the work.
asio::awaitable<ConnectResult> pool_connector(db::pool::PoolHandle pool, std::string account_id) {
  // With no token the cancellation test before the retry always passes, so a refused login runs
  // through to its second attempt.
  co_return co_await connect_imap_with_retry_cancellable(std::move(pool), std::move(account_id), std::nullopt);
}

}  // namespace

// Logins made through the pool share the same per-account failure count as direct callers, because
// both end in the same function.
void install_as_pool_connector() { mail::imap_pool::install_connector(pool_connector); }

}  // namespace brimlet::sync::imap_provider
