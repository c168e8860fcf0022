/*
 * Moves tokens between callers and the oauth_tokens table, encrypting on the way in and decrypting
 * on the way out. A write first builds a PreparedOAuthToken, which needs no database, and then
 * upserts it; store_oauth_token does both, while a caller with its own connection can run the two
 * steps itself. A read copies the row, releases the connection, and only then decrypts and parses.
 * Failures come back as IpcError values, except that write_prepared returns the database error
 * itself.
 */
#include "auth/oauth2/token_store.h"

#include <algorithm>

#include "account/credential.h"
#include "account/ids.h"
#include "auth/oauth2/refresh_locks.h"
#include "auth/rework/wall_clock.h"
#include "config/rfc3339.h"
#include "logging/log.h"

namespace brimlet::auth::oauth2 {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::oauth2";
using error::IpcError;

// 1900-01-01 and 2200-01-01 in Unix seconds.
constexpr std::int64_t kEarliest = -2'208'988'800;
// The upper limit is about 7.26e18 ns, below the signed 64-bit maximum of about 9.22e18, so a
// clamped time plus a fraction of a second still fits Instant.
constexpr std::int64_t kLatest = 7'258'118'400;

std::string rfc3339(Instant when) { return config::rfc3339::format_utc(when, true, 6); }

// A stored text may name any year, the token's times end where the clock's nanoseconds do (2262): a later expiry
// is as good as never, an earlier one as long past; neither may wrap into another century.
Instant clock_time(config::rfc3339::Instant at) {
  using std::chrono::microseconds;
  // Both limits are truncated toward zero, so they lie just inside the nanosecond range; a value
  // between them widens without overflow, which is why the checks come before the cast.
  if (at >= std::chrono::time_point_cast<microseconds>(Instant::max())) return Instant::max();
  if (at <= std::chrono::time_point_cast<microseconds>(Instant::min())) return Instant::min();
  return std::chrono::time_point_cast<Instant::duration>(at);
}

Result<std::string> sealed(std::string_view plain) {
  auto cipher = account::credential::encrypt(plain);
  if (!cipher) return std::unexpected(IpcError::auth_with_detail("error.account.credential_encrypt_failed",
                                                                 cipher.error().display()));
  return std::move(*cipher);
}

Result<std::string> opened(std::string_view stored) {
  auto plain = account::credential::decrypt(stored);
  if (!plain) return std::unexpected(IpcError::auth_with_detail("error.account.credential_decrypt_failed",
                                                                plain.error().display()));
  return std::move(*plain);
}

}  // namespace

// Adds in whole seconds, then puts the fraction back: 1000.25 s plus 3600 gives 4600.25 s. On
// overflow the builtin leaves a wrapped sum in at, so the sign of the lifetime picks the limit
// instead; adding the largest int64 to a present-day time ends at kLatest.
Instant expiry_after(Instant now, std::int64_t lifetime_seconds) {
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t at = 0;
  if (__builtin_add_overflow(now_s, lifetime_seconds, &at)) at = lifetime_seconds < 0 ? kEarliest : kLatest;
  at = std::clamp(at, kEarliest, kLatest);
  // Keep the sub-second part of now so that a lifetime of 0 stores exactly the write time.
  const auto fraction = now.time_since_epoch() - std::chrono::seconds(now_s);
  return Instant(std::chrono::seconds(at) + fraction);
}

Result<PreparedOAuthToken> prepare_oauth_token(std::string service, std::string provider, const TokenSet& tokens) {
  auto access = sealed(tokens.access_token);
  if (!access) return std::unexpected(access.error());
  std::optional<std::string> refresh;
  if (tokens.refresh_token) {
    auto r = sealed(*tokens.refresh_token);
    if (!r) return std::unexpected(r.error());
    refresh = std::move(*r);
  }
  // One reading of the clock serves both times, so expires_at and written_at differ by exactly the
  // lifetime unless the clamp applied.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(rework::wall_now());
  PreparedOAuthToken row;
  row.id = account::new_uuid_v4();
  row.service = std::move(service);
  row.provider = std::move(provider);
  row.access_token = std::move(*access);
  row.token_type = tokens.token_type;
  row.expires_at = rfc3339(expiry_after(now, tokens.lifetime_seconds));
  row.written_at = rfc3339(now);
  row.refresh_token = std::move(refresh);
  row.scope = tokens.scope;
  return row;
}

db::DbResult<void> write_prepared(db::Connection& conn, const std::string& account_id, const PreparedOAuthToken& row) {
  // The conflict target needs a unique index on (account_id, service). An existing row keeps its
  // id and created_at, since the update list leaves them out, and the fresh id is then dropped. A
  // prepared row without a refresh token clears a stored one.
  auto written = db::execute(
      conn,
      "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, refresh_token, token_type, scope, "
      "expires_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(account_id, service) DO UPDATE SET provider = excluded.provider, "
      "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "
      "token_type = excluded.token_type, scope = excluded.scope, expires_at = excluded.expires_at, "
      "updated_at = excluded.updated_at",
      row.id, account_id, row.service, row.provider, row.access_token, row.refresh_token, row.token_type, row.scope,
      row.expires_at, row.written_at, row.written_at);
  if (!written) return std::unexpected(written.error());
  return {};
}

asio::awaitable<Result<std::optional<StoredOAuthToken>>> get_oauth_token(db::pool::PoolHandle pool,
                                                                         std::string account_id, std::string service) {
  // These outlive the inner block, at whose end the statement and the pooled connection are
  // released, so no connection is held during decryption.
  std::string access, provider, token_type, expires, updated;
  std::optional<std::string> refresh, scope;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto stmt = conn->get().prepare(db::Cached{
        "SELECT access_token, refresh_token, provider, token_type, scope, expires_at, updated_at\n"
        "FROM oauth_tokens WHERE account_id = ? AND service = ?"});
    if (!stmt) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
    stmt->bind_all(account_id, service);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", row.error().text()));
    // No row is a success with an empty optional; callers decide whether that is a refusal.
    if (!*row) co_return std::optional<StoredOAuthToken>{};
    // The indexes follow the order of the SELECT list; only refresh_token and scope are read as
    // nullable.
    access = stmt->column_text(0);
    refresh = stmt->column_optional_text(1);
    provider = stmt->column_text(2);
    token_type = stmt->column_text(3);
    scope = stmt->column_optional_text(4);
    expires = stmt->column_text(5);
    updated = stmt->column_text(6);
  }
  StoredOAuthToken out;
  auto plain = opened(access);
  if (!plain) co_return std::unexpected(plain.error());
  out.access_token = std::move(*plain);
  if (refresh) {
    auto r = opened(*refresh);
    if (!r) co_return std::unexpected(r.error());
    out.refresh_token = std::move(*r);
  }
  // An unreadable expiry fails the whole read, because needs_refresh cannot decide without it.
  const auto expiry = config::rfc3339::parse(expires);
  if (!expiry)
    co_return std::unexpected(IpcError::internal_with_detail("error.auth.token_parse_failed",
                                                             "expires_at is not RFC 3339: \"" + expires + "\""));
  out.expires_at = clock_time(*expiry);
  const auto updated_at = config::rfc3339::parse(updated);
  // The epoch fallback makes the row look long stored, so it passes the Gmail quiet time in
  // needs_refresh and does not normally count as just renewed.
  out.updated_at = updated_at ? clock_time(*updated_at) : Instant{};
  out.provider = std::move(provider);
  out.token_type = std::move(token_type);
  out.scope = std::move(scope);
  co_return std::optional<StoredOAuthToken>{std::move(out)};
}

// The row is sealed before a connection is acquired, so an encryption failure never reaches the
// pool. The parameters are values because the coroutine needs them across its suspension.
asio::awaitable<Result<void>> store_oauth_token(db::pool::PoolHandle pool, std::string account_id,
                                                std::string service, std::string provider, TokenSet tokens) {
  auto row = prepare_oauth_token(std::move(service), std::move(provider), tokens);
  if (!row) co_return std::unexpected(row.error());
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.insert_failed", conn.error().text()));
  auto written = write_prepared(conn->get(), account_id, *row);
  if (!written) co_return std::unexpected(IpcError::database_with_detail("error.database.insert_failed", written.error().text()));
  co_return Result<void>{};
}

// Matching no row is not an error in SQLite. The account's refresh lock stays: its other services
// share it, and a refused renewal calls this while holding it.
asio::awaitable<Result<void>> delete_oauth_token_for_service(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string service) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.account.delete_failed", conn.error().text()));
  auto deleted = db::execute(conn->get(), "DELETE FROM oauth_tokens WHERE account_id = ? AND service = ?", account_id,
                             service);
  if (!deleted) co_return std::unexpected(IpcError::database_with_detail("error.account.delete_failed", deleted.error().text()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> revoke_oauth_token(db::pool::PoolHandle pool, std::string account_id) {
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.account.delete_failed", conn.error().text()));
    auto deleted = db::execute(conn->get(), "DELETE FROM oauth_tokens WHERE account_id = ?", account_id);
    if (!deleted) co_return std::unexpected(IpcError::database_with_detail("error.account.delete_failed", deleted.error().text()));
  }
  // Reached only once the rows are deleted; after a failed delete the lock entry stays.
  forget_refresh_lock(account_id);
  logging::info(kTarget, "[oauth2] 계정 토큰 삭제 account_id={}", account_id);
  co_return Result<void>{};
}

// Building the error also writes the log entry, so a caller makes it once per refusal.
IpcError token_row_missing_error(std::string_view account_label, std::string_view service) {
  logging::error(kTarget,
                 "[oauth2] 저장된 토큰 행 없음 — 재로그인 필요 (account={}, service={}); 직전 갱신 거절이 행을 지웠을 수 있다",
                 account_label, service);
  return IpcError::auth_with_detail("error.auth.token_row_missing",
                                    std::string(account_label) + " " + std::string(service));
}

}  // namespace brimlet::auth::oauth2
