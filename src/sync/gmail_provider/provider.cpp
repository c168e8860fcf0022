/*
 * Hands out Gmail clients that carry a checked token, shared counters and the account's
 * cancellation token, and runs an operation with them. An operation enters through
 * with_auth_retry, which gets a client, runs it and, on an authentication error, expires the token
 * and repeats both steps once. The cancellation token is bound by whichever comes first, an
 * explicit binding or the first use, and later calls keep it.
 */
#include "sync/gmail_provider/provider.h"

#include "logging/log.h"
#include "sync/locks.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::gmail_provider";

std::expected<void, SyncError> check_cancelled(const rt::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(SyncError::account_stopped());
  return {};
}

}  // namespace

// NETWORK stays apart from the rest so that being offline does not surface as an authentication
// failure.
SyncError token_error_to_sync(const error::IpcError& error) {
  if (error.code == error::ErrorCode::network) return SyncError::connection(error.display());
  return SyncError::auth(error.display());
}

// Pool and app are copied, not moved, because both are also read by stored_tokens in the same
// argument list, whose evaluation order is unspecified.
GmailApiSyncProvider::GmailApiSyncProvider(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app)
    : GmailApiSyncProvider(pool, app, gmail::auth_retry::stored_tokens(pool, app)) {}

// The counters sit behind shared pointers, so clients count on the same atomics, and a copy of the
// provider does too: a new client does not refill the budget.
GmailApiSyncProvider::GmailApiSyncProvider(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                           gmail::auth_retry::TokenAccess tokens)
    : pool_(std::move(pool)),
      app_(std::move(app)),
      tokens_(std::move(tokens)),
      rate_limit_hits_(std::make_shared<std::atomic<std::uint32_t>>(0)),
      retry_budget_(std::make_shared<std::atomic<std::uint32_t>>(kRetryBudget)) {}

GmailApiSyncProvider GmailApiSyncProvider::with_cancel_token(rt::CancellationToken token) && {
  if (!cancel_) cancel_ = std::move(token);
  return std::move(*this);
}

rt::CancellationToken GmailApiSyncProvider::cancel_token(std::string_view account_id) {
  if (!cancel_) cancel_ = locks::account_cancel_token(account_id);
  return *cancel_;
}

asio::awaitable<std::expected<gmail::GmailClient, SyncError>> GmailApiSyncProvider::client(std::string account_id) {
  const rt::CancellationToken token = cancel_token(account_id);
  auto before = check_cancelled(token);
  if (!before) co_return std::unexpected(std::move(before.error()));
  auto access = co_await tokens_.valid_token(account_id);
  // The token request may have waited on a renewal.
  auto after = check_cancelled(token);
  // Cancellation is looked at before the token result, so a stopped account reports
  // account_stopped even when the token request failed as well.
  if (!after) co_return std::unexpected(std::move(after.error()));
  if (!access) co_return std::unexpected(token_error_to_sync(access.error()));
  co_return gmail::GmailClient(std::move(*access), tokens_.connection)
      .with_rate_limit_hits(rate_limit_hits_)
      .with_retry_budget(retry_budget_)
      .with_account(std::move(account_id))
      .with_cancel(token);
}

asio::awaitable<void> GmailApiSyncProvider::expire_gmail_token(std::string account_id, std::string stale) {
  auto expired = co_await tokens_.force_expire(std::move(account_id), std::move(stale));
  if (!expired)
    logging::warn(kTarget, "[Gmail] sync force_expire_token 실패 (재시도는 stale 토큰): {}", expired.error().display());
}

// The operation can run twice from its start, so it must bear being repeated after partial work. A
// failure to get a client is returned at once, without a renewal.
asio::awaitable<std::expected<void, SyncError>> GmailApiSyncProvider::with_auth_retry(std::string account_id,
                                                                                      Operation operation) {
  auto first = co_await client(account_id);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // The operation receives its own copy of the client; this one is kept because its token is
  // needed below.
  auto result = co_await operation(*first);
  if (result || result.error().kind != provider::SyncErrorKind::Auth) co_return result;

  auto stopped = check_cancelled(cancel_token(account_id));
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  logging::info(kTarget, "[Gmail] 401 → 토큰 만료 처리 후 1회 재시도 account={}", account_id);
  // Passing the refused token lets a token that was renewed meanwhile stay valid.
  co_await expire_gmail_token(account_id, first->access_token());
  // The first client still holds the refused token, so a new one is needed.
  auto second = co_await client(account_id);
  if (!second) co_return std::unexpected(std::move(second.error()));
  auto again = co_await operation(*second);
  if (!again && again.error().kind == provider::SyncErrorKind::Auth)
    logging::warn(kTarget, "[Gmail] refresh 후 재시도도 401 — 재인증 필요 account={}: {}", account_id,
                  again.error().text());
  co_return again;
}

}  // namespace brimlet::sync::gmail_provider
