/*
 * Prepares what a request needs besides its URL: authorize pairs the access token with the
 * function that renews it, and the option builders give reads and writes the same scheme prefix
 * and retry count.
 */
#include "mail/scheduled_send/frame.h"

#include "auth/rework/refresh_fn.h"
#include "mail/zeph_auth/zeph_auth.h"

namespace brimlet::mail::scheduled_send::service {

// A missing token ends here, before a refresh function is made.
asio::awaitable<Result<Authorization>> authorize(const ServiceContext& ctx, std::string account_id) {
  auto token = co_await zeph_auth::zeph_access_token(ctx.pool, account_id, "scheduled_send");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.client, account_id);
  co_return Authorization{std::move(*token), std::move(refresh)};
}

platform::http::GetOptions get_options() {
  platform::http::GetOptions options;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  return options;
}

// The flag becomes the idempotent mark, so pass true only for a write that may be repeated.
platform::http::WriteOptions write_options(bool retry_server_errors, std::optional<platform::http::Millis> timeout) {
  platform::http::WriteOptions options;
  options.base_delay = platform::http::Millis{200};
  options.timeout = timeout;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  options.idempotent = retry_server_errors;
  return options;
}

}  // namespace brimlet::mail::scheduled_send::service
