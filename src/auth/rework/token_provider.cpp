#include "auth/rework/token_provider.h"

#include <limits>

#include "account/credential.h"
#include "account/onboarding.h"
#include "auth/biz_runtime.h"
#include "auth/rework/events.h"
#include "auth/rework/refresh.h"
#include "auth/rework/saturating.h"
#include "auth/rework/wall_clock.h"
#include "logging/log.h"
#include "platform/http/client.h"

namespace brimlet::auth::rework::token_provider {
namespace {

using error::IpcError;
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::rework::token_provider";
constexpr std::int64_t kMaxMargin = 30;

}  // namespace

std::int64_t rotation_margin(const oauth2::JwtTimeClaims& claims) {
  if (!claims.iat) return kMaxMargin;
  const std::int64_t lifetime = saturating_sub(claims.exp, *claims.iat);
  if (lifetime <= 0) return kMaxMargin;
  return std::min(lifetime / 2, kMaxMargin);
}

std::int64_t remaining_seconds(const oauth2::JwtTimeClaims& claims, std::int64_t now) {
  return saturating_sub(claims.exp, now);
}

bool needs_rotation(const oauth2::JwtTimeClaims& claims, std::int64_t now) {
  return remaining_seconds(claims, now) <= rotation_margin(claims);
}

asio::awaitable<Result<std::string>> read_rework_access_token(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError{error::ErrorCode::database, conn.error().text(), {}, {}});
  auto rows = db::query_texts(conn->get(),
                              "SELECT access_token FROM oauth_tokens WHERE account_id = ? AND service = 'rework' "
                              "LIMIT 1",
                              account_id);
  if (!rows) co_return std::unexpected(IpcError{error::ErrorCode::database, rows.error().text(), {}, {}});
  if (rows->empty()) co_return std::unexpected(IpcError::not_found("error.rework.token_not_found"));
  auto plain = account::credential::decrypt_or_legacy(rows->front());
  if (!plain) {
    co_return std::unexpected(
        IpcError::internal_with_detail("error.account.credential_decrypt_failed", plain.error().display()));
  }
  co_return std::move(*plain);
}

asio::awaitable<Result<bool>> has_rework_credential(db::pool::PoolHandle pool, std::string account_id) {
  auto token = co_await read_rework_access_token(std::move(pool), std::move(account_id));
  if (token) co_return true;
  if (token.error().message == "error.rework.token_not_found") co_return false;
  co_return std::unexpected(token.error());
}

asio::awaitable<Result<std::string>> get_rework_access_token(db::pool::PoolHandle pool, std::string account_id) {
  const std::int64_t now = wall_now_seconds();
  auto token = co_await read_rework_access_token(pool, account_id);
  if (!token) co_return token;
  auto claims = oauth2::jwt_time_claims(*token);
  if (!claims) {
    logging::debug(kTarget, "[rework-preempt] exp 를 읽을 수 없어 선제 검사 생략: account_id={}", account_id);
    co_return token;
  }
  const std::int64_t remaining = remaining_seconds(*claims, now);
  const std::int64_t margin = rotation_margin(*claims);
  if (remaining > margin) co_return token;

  logging::info(kTarget, "[rework-preempt] exp 임박 — rotation 시작: account_id={} remaining_s={} margin_s={}",
                account_id, remaining, margin);
  auto rotated = co_await refresh::refresh_rework_token_with_optional_handle(
      platform::http::ZephHttpClient::shared(), refresh::graphql_url(), pool, account_id, biz_runtime::app_handle());
  if (!rotated) {
    logging::warn(kTarget, "[rework-preempt] rotation 실패 — DB 의 현재 토큰 사용: account_id={} code={} message={}",
                  account_id, error::code_text(rotated.error().code), rotated.error().message);
  }
  auto again = co_await read_rework_access_token(pool, account_id);
  if (!again) co_return again;
  if (auto fresh = oauth2::jwt_time_claims(*again); fresh && needs_rotation(*fresh, now)) {
    logging::warn(kTarget,
                  "[rework-preempt] rotation 직후에도 만료 임박 — 시계 오차 또는 짧은 수명: account_id={} "
                  "remaining_s={}",
                  account_id, remaining_seconds(*fresh, now));
  }
  co_return again;
}

asio::awaitable<Result<std::string>> get_rework_access_token_signaled(db::pool::PoolHandle pool,
                                                                      std::string account_id) {
  auto token = co_await get_rework_access_token(pool, account_id);
  if (token || token.error().message != "error.rework.token_not_found") co_return token;
  const bool onboarding = co_await account::onboarding::is_onboarding_pending(pool, account_id);
  if (onboarding) co_return token;
  auto present = co_await has_rework_credential(pool, account_id);
  if (present && !*present) emit_account_event(biz_runtime::app_handle(), kReworkExpired, account_id);
  co_return token;
}

}  // namespace brimlet::auth::rework::token_provider
