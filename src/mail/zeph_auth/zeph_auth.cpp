/*
 * Passes the token provider's answer on unchanged, token or error, and only adds a warning when
 * there is no token.
 */
#include "mail/zeph_auth/zeph_auth.h"

#include "auth/rework/token_provider.h"
#include "logging/log.h"

namespace brimlet::mail::zeph_auth {

asio::awaitable<std::expected<std::string, error::IpcError>> zeph_access_token(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string label) {
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(pool, account_id);
  // The branch logs and falls through, so the caller still receives the same error and decides
  // what to do with it.
  if (!token) {
    logging::warn("brimlet_desktop_lib::mail::zeph_auth",
                  "{}: ZEPH 토큰 없음 — rework token 조회 실패: account_id={} err={} detail={}", label, account_id,
                  token.error().message, token.error().detail.value_or("-"));
  }
  co_return token;
}

}  // namespace brimlet::mail::zeph_auth
