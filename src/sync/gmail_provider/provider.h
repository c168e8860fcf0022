#pragma once
// The Gmail account's mirror through the REST API: a small value built for one piece of work (a mail round, a
// command, a re-apply, an older-mail fetch) and dropped after it. It builds the account's clients, sharing one
// rate-limit counter and one budget of 5 transient retries among them, binds itself to the account's cancellation
// token on first use, and runs every operation under one renewal after a refused token.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "gmail/auth_retry.h"
#include "gmail/client.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::gmail_provider {

using provider::SyncError;

// The account's Gmail sync state, JSON values in the settings scope "account:<id>".
inline constexpr std::string_view kHistoryIdKey = "gmailHistoryId";
inline constexpr std::string_view kInitialSnapshotKey = "gmailInitialSnapshot";
inline constexpr std::string_view kOlderRecheckKey = "gmailOlderRecheckCursor";
inline constexpr std::string_view kOlderBackfillKey = "gmailOlderBackfill";
inline constexpr std::string_view kSyncFailuresKey = "gmailSyncFailures";

// Gmail label id (or "____ALL_MAIL____") to local folder id, built once per pass from the folder list.
using LabelMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::uint32_t kRetryBudget = 5;

class GmailApiSyncProvider {
 public:
  // Tokens from the token store, renewed through the backend when due.
  GmailApiSyncProvider(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app);
  // Tokens from `tokens` (tests).
  GmailApiSyncProvider(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                       gmail::auth_retry::TokenAccess tokens);

  // Binds the token unless one is bound already (the bound one stays).
  GmailApiSyncProvider with_cancel_token(rt::CancellationToken token) &&;
  // The bound token; on first use the account's own one is bound, so a provider serves one account.
  rt::CancellationToken cancel_token(std::string_view account_id);

  // A client with a valid token, this provider's counters, the account's permits and the cancellation token.
  asio::awaitable<std::expected<gmail::GmailClient, SyncError>> client(std::string account_id);
  // The stored token counts as expired when it is still `stale`; a failure is logged and ignored.
  asio::awaitable<void> expire_gmail_token(std::string account_id, std::string stale);

  using Operation = std::function<asio::awaitable<std::expected<void, SyncError>>(gmail::GmailClient)>;
  // The operation with a client; after an authentication failure, the token expired and one more run.
  asio::awaitable<std::expected<void, SyncError>> with_auth_retry(std::string account_id, Operation operation);

  const db::pool::PoolHandle& pool() const noexcept { return pool_; }
  const std::optional<platform::AppHandle>& app() const noexcept { return app_; }
  // For the calls that build their own client (a server draft's deletion).
  const gmail::auth_retry::TokenAccess& tokens() const noexcept { return tokens_; }
  std::uint32_t rate_limit_hits() const noexcept { return rate_limit_hits_->load(); }
  std::uint32_t retry_budget_left() const noexcept { return retry_budget_->load(); }

 private:
  db::pool::PoolHandle pool_;
  std::optional<platform::AppHandle> app_;
  gmail::auth_retry::TokenAccess tokens_;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_limit_hits_;
  std::shared_ptr<std::atomic<std::uint32_t>> retry_budget_;
  std::optional<rt::CancellationToken> cancel_;
};

// "[<code>] <message>" of a token-store failure: connection for NETWORK, authentication otherwise.
SyncError token_error_to_sync(const error::IpcError& error);

}  // namespace brimlet::sync::gmail_provider
