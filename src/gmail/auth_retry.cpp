/*
 * Runs a Gmail operation with a token asked for just before it, and after an auth error runs it a
 * second time with a token asked for anew. Both rounds go through client(), which gets the token
 * from TokenAccess, binds it to the account and turns token failures into GmailError by
 * map_token_error. An error of another kind is returned at once, without a second run.
 */
#include "gmail/auth_retry.h"

#include <fmt/core.h>

#include "auth/oauth2/valid_token.h"
#include "logging/log.h"

namespace brimlet::gmail::auth_retry {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::gmail::auth_retry";

}  // namespace

TokenAccess stored_tokens(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app) {
  TokenAccess access;
  // The handles are captured by value, so the returned functions stay usable after this call has
  // ended.
  access.valid_token = [pool, app](std::string account_id) {
    return auth::oauth2::get_valid_access_token(pool, app, std::move(account_id), kService);
  };
  access.force_expire = [pool](std::string account_id, std::string refused) {
    return auth::oauth2::force_expire_token_if_stale(pool, std::move(account_id), kService, std::move(refused));
  };
  return access;
}

GmailError map_token_error(const error::IpcError& error) {
  if (error.code == error::ErrorCode::network) {
    std::string text = error.display();
    if (error.detail) text += " " + *error.detail;
    return GmailError::transport(TransportStage::token_refresh, std::move(text));
  }
  return GmailError::of(GmailError::Kind::auth, error.display());
}

asio::awaitable<std::expected<GmailClient, GmailError>> client(const TokenAccess& tokens, std::string account_id) {
  auto token = co_await tokens.valid_token(account_id);
  if (!token) co_return std::unexpected(map_token_error(token.error()));
  co_return GmailClient(std::move(*token), tokens.connection).with_account(std::move(account_id));
}

asio::awaitable<std::expected<void, GmailError>> with_auth_retry(const TokenAccess& tokens, std::string account_id,
                                                                 std::string label, Operation operation) {
  auto first = co_await client(tokens, account_id);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto result = co_await operation(*first);
  if (result || result.error().kind() != GmailError::Kind::auth) co_return result;

  logging::info(kTarget, "[Gmail] {} 401 → 토큰 만료 처리 후 1회 재시도 account={}", label, account_id);
  // The token that was refused goes along with the request. A failure here is only logged, and the
  // second run then takes whatever valid_token hands out.
  auto expired = co_await tokens.force_expire(account_id, first->access_token());
  if (!expired)
    logging::warn(kTarget, "[Gmail] {} force_expire_token 실패 (재시도는 stale 토큰): {}", label,
                  expired.error().display());
  auto second = co_await client(tokens, account_id);
  if (!second) co_return std::unexpected(std::move(second.error()));
  // This result is final, so the operation runs at most twice; it must bear being run again from
  // the start.
  auto again = co_await operation(*second);
  if (!again && again.error().kind() == GmailError::Kind::auth)
    logging::warn(kTarget, "[Gmail] {} refresh 후 재시도도 401 — 재인증 필요 account={}: {}", label, account_id,
                  again.error().display());
  co_return again;
}

}  // namespace brimlet::gmail::auth_retry
