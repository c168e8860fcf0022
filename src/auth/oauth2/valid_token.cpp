/*
 * Returns an access token that is not yet due for renewal, renewing it if needed, and marks
 * refused tokens as expired so that the next request renews them. get_valid_access_token first
 * reads the row without a lock; only when needs_refresh says so does it take the account's lock,
 * read again and call the Renewer. The forced expiries take the same lock and write only
 * expires_at. A network failure keeps the row, while an auth refusal normally deletes it and emits
 * an event about signing in again.
 */
#include "auth/oauth2/valid_token.h"

#include <nlohmann/json.hpp>

#include "auth/oauth2/refresh_locks.h"
#include "auth/rework/gmail_token.h"
#include "auth/rework/wall_clock.h"
#include "config/environment.h"
#include "config/rfc3339.h"
#include "logging/log.h"

namespace brimlet::auth::oauth2 {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::oauth2";
using error::IpcError;
using namespace std::chrono_literals;

constexpr auto kMargin = 30s;
constexpr auto kGmailMargin = 300s;
constexpr auto kGmailQuiet = 60s;

// A token stored this recently counts as just renewed: a refusal of it is retried once with it rather than renewing
// it again. BRIMLET_OAUTH_JUST_RENEWED_SECONDS moves it (tests of a renewal set 0, a sign-in having just stored one).
std::chrono::seconds just_renewed_window() {
  // Read from the environment on the first call and fixed for the life of the process; 60 s
  // applies when no value comes back.
  static const std::chrono::seconds window{
      config::integer_from_environment("BRIMLET_OAUTH_JUST_RENEWED_SECONDS", 0).value_or(60)};
  return window;
}
constexpr auto kForcedPast = 3600s;

Instant now_instant() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(rework::wall_now()); }

// Falls back to the id on any failure, so a refusal can still be reported. account_id is a
// reference used after a suspension: the caller must await the call while its own string lives.
asio::awaitable<std::string> account_label(db::pool::PoolHandle pool, const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return account_id;
  auto email = db::query_texts(conn->get(), db::Cached{"SELECT email FROM accounts WHERE id = ?"}, account_id);
  if (!email || email->empty() || email->front().empty()) co_return account_id;
  co_return email->front();
}

void announce_reauth(const std::optional<platform::AppHandle>& app, const std::string& account_id) {
  if (!app) return;
  auto sent = app->emit_all("oauth_reauth_required", nlohmann::ordered_json(account_id));
  if (!sent) logging::warn(kTarget, "[oauth] oauth_reauth_required emit 실패 account_id={}: {}", account_id, sent.error());
}

asio::awaitable<void> drop_row(db::pool::PoolHandle pool, const std::string& account_id, const std::string& service) {
  auto deleted = co_await delete_oauth_token_for_service(std::move(pool), account_id, service);
  if (!deleted)
    logging::error(kTarget, "[oauth2] 거절된 토큰 행 삭제 실패 account_id={} service={}: {}", account_id, service,
                   deleted.error());
}

}  // namespace

// With expiry at 12:00:00 other services are due from 11:59:30 and gmail_api already from
// 11:55:00, provided the row was stored at least 60 s ago. That quiet time keeps a Gmail token
// with a lifetime under 300 s from being due again at once; in the last 30 s it no longer counts.
bool needs_refresh(std::string_view service, const StoredOAuthToken& token, Instant now) {
  if (now >= token.expires_at - kMargin) return true;
  if (service == "gmail_api") return now >= token.expires_at - kGmailMargin && now >= token.updated_at + kGmailQuiet;
  return false;
}

Renewer backend_renewer() {
  // The lambda captures nothing and takes its arguments by value, so the coroutine it returns does
  // not depend on the lambda object staying alive.
  return [](db::pool::PoolHandle pool, std::string account_id,
            std::optional<platform::AppHandle> app) -> asio::awaitable<Result<std::pair<std::string, std::int64_t>>> {
    auto renewed = co_await rework::gmail_token::refresh_access_token_via_zeph(std::move(pool), std::move(account_id),
                                                                              std::move(app));
    if (!renewed) co_return std::unexpected(renewed.error());
    co_return std::pair<std::string, std::int64_t>{std::move(renewed->first),
                                                   static_cast<std::int64_t>(renewed->second)};
  };
}

asio::awaitable<Result<std::string>> get_valid_access_token(db::pool::PoolHandle pool,
                                                            std::optional<platform::AppHandle> app,
                                                            std::string account_id, std::string service,
                                                            Renewer renew) {
  // The account's address names it only in refusals: the common path reads the token row and nothing else.
  {
    auto first = co_await get_oauth_token(pool, account_id, service);
    if (!first) co_return std::unexpected(first.error());
    if (!*first) {
      const std::string label = co_await account_label(pool, account_id);
      co_return std::unexpected(token_row_missing_error(label, service));
    }
    if (!needs_refresh(service, **first, now_instant())) co_return (*first)->access_token;
  }

  // The local shared_ptr keeps the mutex alive even if a revocation forgets the entry meanwhile;
  // declared before guard, it is also destroyed after it.
  const auto lock = get_refresh_lock(account_id);
  auto guard = co_await lock->lock();
  // The row may have been renewed or deleted during the wait, so the first read no longer counts.
  auto again = co_await get_oauth_token(pool, account_id, service);
  if (!again) co_return std::unexpected(again.error());
  if (!*again) {
    const std::string label = co_await account_label(pool, account_id);
    co_return std::unexpected(token_row_missing_error(label, service));
  }
  const StoredOAuthToken stored = std::move(**again);
  // Another task renewed it while this one waited for the lock.
  if (!needs_refresh(service, stored, now_instant())) co_return stored.access_token;

  // Any other service's due token is refused here with its row left in place; a stored refresh
  // token is only mentioned in the log.
  if (service != "gmail_api" && service != "quorvane") {
    const std::string label = co_await account_label(pool, account_id);
    logging::warn(kTarget, "[oauth2] 갱신 불가 서비스 — 대체 경로 없음 account={} service={} refresh_token={}", label,
                  service, stored.refresh_token ? "present-but-unusable" : "absent");
    co_return std::unexpected(IpcError::auth("error.auth.token_expired"));
  }

  // Runs with the account's lock held but no connection, since each read above has released its
  // own.
  auto renewed = co_await renew(pool, account_id, app);
  if (renewed) {
    // The upsert replaces scope and provider too, so both are carried over from the stored row,
    // while a stored refresh token is cleared. The new token is copied here, which leaves it
    // intact for the return below.
    TokenSet tokens{.access_token = renewed->first, .refresh_token = std::nullopt, .token_type = "Bearer",
                    .scope = stored.scope, .lifetime_seconds = renewed->second};
    auto saved = co_await store_oauth_token(pool, account_id, service, stored.provider, std::move(tokens));
    if (!saved) co_return std::unexpected(saved.error());
    logging::info(kTarget, "[oauth2] 백엔드 경유 토큰 갱신 account_id={} service={} expires_in={}s", account_id, service,
                  renewed->second);
    co_return std::move(renewed->first);
  }

  const IpcError& failure = renewed.error();
  if (failure.code == error::ErrorCode::network) {
    logging::warn(kTarget, "[oauth2] 갱신 일시 실패 — 토큰 유지 account_id={} code={} detail={}", account_id,
                  error::code_text(failure.code), failure.detail.value_or(""));
    co_return std::unexpected(failure);
  }
  // Only an auth refusal leads to a new sign-in; other codes go back unchanged and the row stays.
  if (failure.code != error::ErrorCode::auth) co_return std::unexpected(failure);

  // Without an app handle announce_reauth would do nothing, and a Gmail row is kept; the other
  // service's row is deleted even then.
  if (service == "gmail_api" && !app) {
    logging::warn(kTarget, "[gmail-token] 앱 핸들 없음 — 토큰 유지 account_id={}", account_id);
    co_return std::unexpected(IpcError::auth_with_detail("error.auth.token_expired", failure.display()));
  }
  // Deleted before the event goes out, so a handler that reads the row normally finds none.
  co_await drop_row(pool, account_id, service);
  announce_reauth(app, account_id);
  logging::warn(kTarget, "[oauth2] {} 갱신 거절 — 재로그인 필요 account_id={}",
                service == "gmail_api" ? "Gmail" : "suite", account_id);
  co_return std::unexpected(IpcError::auth_with_detail("error.auth.token_expired", failure.display()));
}

// Takes no lock and ignores the expiry, so the token may be out of date. A read error and a
// missing row both give nullopt.
asio::awaitable<std::optional<std::string>> stored_access_token(db::pool::PoolHandle pool, std::string account_id,
                                                                std::string service) {
  auto stored = co_await get_oauth_token(std::move(pool), std::move(account_id), std::move(service));
  if (!stored || !*stored) co_return std::nullopt;
  co_return (*stored)->access_token;
}

namespace {

// Under the refresh lock, which a renewal holds while it stores its token: a token other than `other_than` stored
// meanwhile is a renewal another task made, and stands; `spare_just_renewed` spares one stored within the window.
asio::awaitable<Result<void>> expire_unless_replaced(db::pool::PoolHandle pool, std::string account_id,
                                                     std::string service, std::optional<std::string> other_than,
                                                     bool spare_just_renewed) {
  const auto lock = get_refresh_lock(account_id);
  auto guard = co_await lock->lock();
  auto stored = co_await get_oauth_token(pool, account_id, service);
  if (!stored) co_return std::unexpected(stored.error());
  // Read after the wait for the lock, so a token stored during that wait is judged by its true
  // age.
  const auto now = now_instant();
  if (*stored) {
    const StoredOAuthToken& row = **stored;
    // A different token is kept whatever its age. With the default window, one stored at 12:00:00
    // is spared at 12:00:40 but not at 12:01:00, nor once it has expired.
    const char* verdict = nullptr;
    if (other_than && row.access_token != *other_than) verdict = "identity";
    else if (spare_just_renewed && now < row.updated_at + just_renewed_window() && now < row.expires_at) verdict = "시간창";
    if (verdict != nullptr) {
      logging::debug(kTarget, "[oauth2] 강제 만료 생략 — 이미 갱신됨 account={} service={} verdict={}", account_id,
                     service, verdict);
      co_return Result<void>{};
    }
  }
  // A missing row also comes here; the UPDATE then matches nothing and succeeds.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.update_failed", conn.error().text()));
  auto updated = db::execute(conn->get(), "UPDATE oauth_tokens SET expires_at = ? WHERE account_id = ? AND service = ?",
                             config::rfc3339::format_utc(now - kForcedPast, true, 6), account_id, service);
  if (!updated) co_return std::unexpected(IpcError::database_with_detail("error.database.update_failed", updated.error().text()));
  co_return Result<void>{};
}

}  // namespace

// Both tests apply, so a token stored seconds ago survives even when it equals started_with;
// without started_with only the time window decides.
asio::awaitable<Result<void>> force_expire_unless_renewed_since(db::pool::PoolHandle pool, std::string account_id,
                                                                std::string service,
                                                                std::optional<std::string> started_with) {
  auto expired = co_await expire_unless_replaced(std::move(pool), std::move(account_id), std::move(service),
                                                 std::move(started_with), true);
  co_return expired;
}

// With refused given, only the identity test runs: that same token, 10 s after being stored, is
// expired here but kept by force_expire_unless_renewed_since under the default window.
asio::awaitable<Result<void>> force_expire_token_if_stale(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string service, std::optional<std::string> refused) {
  // A caller that knows the refused token expires it even when just stored: that very token was refused.
  const bool spare = !refused.has_value();
  auto expired = co_await expire_unless_replaced(std::move(pool), std::move(account_id), std::move(service),
                                                 std::move(refused), spare);
  co_return expired;
}

}  // namespace brimlet::auth::oauth2
