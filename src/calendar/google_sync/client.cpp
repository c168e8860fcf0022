/*
 * Asks the token store for the account's access token and builds the client around it; a failed
 * token is translated to the Gmail error type first, so callers handle one kind of error
 * throughout.
 */
#include "calendar/google_sync/client.h"

#include "auth/oauth2/valid_token.h"
#include "gmail/auth_retry.h"

namespace brimlet::calendar::google_sync {

asio::awaitable<std::expected<GoogleCalendarClient, gmail::GmailError>> client(
    db::pool::PoolHandle pool, std::string account_id, std::optional<platform::AppHandle> app) {
  auto token = co_await auth::oauth2::get_valid_access_token(std::move(pool), std::move(app), std::move(account_id),
                                                             gmail::auth_retry::kService);
  if (!token) co_return std::unexpected(gmail::auth_retry::map_token_error(token.error()));
  co_return GoogleCalendarClient(std::move(*token));
}

}  // namespace brimlet::calendar::google_sync
