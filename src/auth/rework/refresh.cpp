#include "auth/rework/refresh.h"

#include <nlohmann/json.hpp>

#include <variant>

#include "account/credential.h"
#include "auth/rework/classify.h"
#include "auth/rework/events.h"
#include "auth/rework/graced_failures.h"
#include "auth/rework/http_status.h"
#include "auth/rework/wall_clock.h"
#include "config/rfc3339.h"
#include "json_input/parse_capped.h"
#include "logging/log.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"
#include "platform/http/refresh_gate.h"
#include "rt/task.h"

namespace brimlet::auth::rework::refresh {
namespace {

using error::IpcError;
using platform::http::ZephHttpClient;

constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::rework::refresh";
constexpr std::string_view kMutation =
    "mutation RefreshReworkToken { refreshToken { token refreshToken payload refreshExpiresIn } }";

using Gate = platform::http::RefreshGate<std::monostate>;

Gate& gate() {
  static Gate instance("rework-refresh", rt::process_executor());
  return instance;
}

IpcError plain_database(const db::DbError& e) { return IpcError{error::ErrorCode::database, e.text(), {}, {}}; }

struct StoredRefresh {
  std::string stored;  // the ciphertext as read: the compare-and-set value
  std::string plain;
};

asio::awaitable<std::expected<StoredRefresh, IpcError>> read_refresh_token(db::pool::PoolHandle pool,
                                                                          const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(plain_database(conn.error()));
  auto rows = db::query_texts(conn->get(),
                              "SELECT refresh_token FROM oauth_tokens WHERE account_id = ? AND service = 'rework' "
                              "LIMIT 1",
                              account_id);
  if (!rows) co_return std::unexpected(plain_database(rows.error()));
  if (rows->empty()) {
    logging::warn(kTarget, "[rework-refresh] refresh token row 없음 — rotation 불가: account_id={}", account_id);
    co_return std::unexpected(IpcError::not_found("error.rework.token_not_found"));
  }
  auto plain = account::credential::decrypt_or_legacy(rows->front());
  if (!plain) {
    logging::warn(kTarget, "[rework-refresh] refresh token 복호화 실패 — 토큰 보존: account_id={} error={}", account_id,
                  plain.error().display());
    co_return std::unexpected(
        IpcError::internal_with_detail("error.account.credential_decrypt_failed", plain.error().display()));
  }
  co_return StoredRefresh{std::move(rows->front()), std::move(*plain)};
}

asio::awaitable<RefreshOutcome> delete_expired(db::pool::PoolHandle pool, const std::string& account_id,
                                               const StoredRefresh& stored, int status, AuthVerdict verdict,
                                               std::optional<platform::AppHandle> app) {
  const std::string detail = "HTTP " + status_with_reason(status) + ": permanent refresh error";
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::error(kTarget, "[rework-refresh] 만료 확정이나 삭제 실패 — 다음 트리거에 재시도: account_id={} error={}",
                   account_id, conn.error().text());
    co_return std::unexpected(
        IpcError::database_with_detail("error.database.query_failed", "만료 token 삭제 실패: " + conn.error().text()));
  }
  auto deleted = db::execute(conn->get(),
                             "DELETE FROM oauth_tokens WHERE account_id = ? AND service = 'rework' AND refresh_token = ?",
                             account_id, stored.stored);
  if (!deleted) {
    logging::error(kTarget, "[rework-refresh] 만료 확정이나 삭제 실패 — 다음 트리거에 재시도: account_id={} error={}",
                   account_id, deleted.error().text());
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed",
                                                             "만료 token 삭제 실패: " + deleted.error().text()));
  }
  if (*deleted == 0) {
    logging::warn(kTarget,
                  "[rework-refresh] 만료 확정이나 저장된 refresh token 이 그사이 교체됨 — 삭제·만료 이벤트 생략: "
                  "account_id={} status={}",
                  account_id, status);
    co_return RefreshOutcome{};
  }
  clear_graced_failures(account_id, std::string(kRefreshLane));
  logging::warn(kTarget, "[rework-refresh] refresh token 영구 만료 — 토큰 삭제: account_id={} status={} verdict={}",
                account_id, status, verdict_name(verdict));
  emit_account_event_or_global(app, kReworkExpired, account_id);
  co_return std::unexpected(IpcError::auth_with_detail("error.platform.auth.expired", detail));
}

asio::awaitable<RefreshOutcome> store_rotated(db::pool::PoolHandle pool, const std::string& account_id,
                                              const StoredRefresh& stored, const nlohmann::json& body) {
  clear_graced_failures(account_id, std::string(kRefreshLane));
  const nlohmann::json* token = nullptr;
  const nlohmann::json* refresh = nullptr;
  if (auto data = body.find("data"); data != body.end() && data->is_object()) {
    if (auto rt = data->find("refreshToken"); rt != data->end() && rt->is_object()) {
      if (auto t = rt->find("token"); t != rt->end()) token = &*t;
      if (auto r = rt->find("refreshToken"); r != rt->end()) refresh = &*r;
    }
  }
  if (!token || !token->is_string()) {
    co_return std::unexpected(IpcError::network_with_detail("error.rework.refresh_no_token", "refreshToken.token missing"));
  }
  const std::string new_refresh = refresh && refresh->is_string() ? refresh->get<std::string>() : stored.plain;
  const std::string label = classify_rotation(body, stored.plain);
  auto access_sealed = account::credential::encrypt(token->get<std::string>());
  auto refresh_sealed = account::credential::encrypt(new_refresh);
  if (!access_sealed || !refresh_sealed) {
    const auto& e = !access_sealed ? access_sealed.error() : refresh_sealed.error();
    co_return std::unexpected(IpcError::internal_with_detail("error.account.credential_encrypt_failed", e.display()));
  }
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(plain_database(conn.error()));
  auto updated = db::execute(conn->get(),
                             "UPDATE oauth_tokens SET access_token = ?, refresh_token = ?, updated_at = ? "
                             "WHERE account_id = ? AND service = 'rework' AND refresh_token = ?",
                             *access_sealed, *refresh_sealed, config::rfc3339::now_utc(), account_id, stored.stored);
  if (!updated) co_return std::unexpected(plain_database(updated.error()));
  if (*updated == 0) {
    logging::warn(kTarget, "[rework-refresh] rotation 성공했으나 저장된 refresh token 이 그사이 교체됨 — 저장 생략: "
                           "account_id={}",
                  account_id);
  }
  logging::info(kTarget, "[rework-refresh] 성공: account_id={} refresh_token={} stored={}", account_id, label,
                *updated == 0 ? "skipped" : "yes");
  co_return RefreshOutcome{};
}

asio::awaitable<RefreshOutcome> refresh_rework_token_inner(std::shared_ptr<ZephHttpClient> client,
                                                           std::string address, db::pool::PoolHandle pool,
                                                           std::string account_id,
                                                           std::optional<platform::AppHandle> app) {
  auto stored = co_await read_refresh_token(pool, account_id);
  if (!stored) co_return std::unexpected(stored.error());

  platform::http::PostOptions options;
  options.passthrough_statuses = {401, 402, 403};
  options.max_retries = 3;
  options.idempotent = false;
  nlohmann::json request = {{"query", kMutation}, {"variables", nlohmann::json::object()}};
  auto answer = co_await client->post_with_authorization(address, "JWT " + stored->plain,
                                                         platform::http::json_body(std::move(request)),
                                                         std::move(options), account_id);
  if (!answer) co_return std::unexpected(answer.error());
  const int status = answer->status();
  if (status < 200 || status > 299) {
    logging::warn(kTarget, "[rework-refresh] mutation 거절 HTTP {} — 본문으로 만료 판정: account_id={}", status,
                  account_id);
  }
  auto text = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  if (!text) {
    co_return std::unexpected(IpcError::network_with_detail("error.rework.refresh_parse", text.error().text));
  }
  nlohmann::json body;
  try {
    body = json_input::parse_capped(*text);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(IpcError::network_with_detail("error.rework.refresh_parse", e.what()));
  }

  AuthVerdict verdict = classify_auth_response(status, body);
  if (verdict == AuthVerdict::Graced) {
    auto note = note_graced_failure_with_gap(account_id, std::string(kRefreshLane), wall_now(), kGraceGapSeconds);
    if (note.permanent) verdict = AuthVerdict::Permanent;
  }
  if (verdict == AuthVerdict::Transient || verdict == AuthVerdict::Graced) {
    const std::string detail = "HTTP " + status_with_reason(status) + ": transient refresh error";
    if (verdict == AuthVerdict::Graced || has_known_transient_code(body)) {
      logging::warn(kTarget, "[rework-refresh] 일시적 refresh 오류 — 토큰 보존: account_id={} status={} verdict={}",
                    account_id, status, verdict_name(verdict));
    } else {
      logging::error(kTarget,
                     "[rework-refresh] 분류되지 않은 refresh 오류 — 일시적으로 간주, 토큰 보존: account_id={} "
                     "status={} errors=[{}]",
                     account_id, status, unclassified_error_summary(body));
    }
    co_return std::unexpected(IpcError::network_with_detail("error.platform.server.internal", detail));
  }
  if (verdict == AuthVerdict::Permanent || verdict == AuthVerdict::Rejected) {
    auto deleted = co_await delete_expired(pool, account_id, *stored, status, verdict, app);
    co_return deleted;
  }
  auto saved = co_await store_rotated(pool, account_id, *stored, body);
  co_return saved;
}

asio::awaitable<Gate::Result> as_gate_result(std::shared_ptr<ZephHttpClient> client, std::string address,
                                             db::pool::PoolHandle pool, std::string account_id,
                                             std::optional<platform::AppHandle> app) {
  auto outcome = co_await refresh_rework_token_inner(std::move(client), std::move(address), std::move(pool),
                                                     std::move(account_id), std::move(app));
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::monostate{};
}

}  // namespace

std::string graphql_url() {
  return platform::http::graphql_url(platform::http::backend_endpoints().api_base);
}

asio::awaitable<RefreshOutcome> refresh_rework_token_with_optional_handle(std::shared_ptr<ZephHttpClient> client,
                                                                         std::string graphql_address,
                                                                         db::pool::PoolHandle pool,
                                                                         std::string account_id,
                                                                         std::optional<platform::AppHandle> app) {
  Gate::Start start = [client, graphql_address, pool, account_id, app]() {
    return as_gate_result(client, graphql_address, pool, account_id, app);
  };
  auto result = co_await gate().refresh_once(account_id, std::move(start));
  if (!result) co_return std::unexpected(result.error());
  emit_account_event(app, kReworkRestored, account_id);
  co_return RefreshOutcome{};
}

asio::awaitable<RefreshOutcome> refresh_rework_token(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                     std::shared_ptr<ZephHttpClient> client, std::string account_id) {
  return refresh_rework_token_with_optional_handle(std::move(client), graphql_url(), std::move(pool),
                                                   std::move(account_id), std::move(app));
}

std::size_t renewals_in_flight() { return gate().in_flight(); }

}  // namespace brimlet::auth::rework::refresh
