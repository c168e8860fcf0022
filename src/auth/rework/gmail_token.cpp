/*
 * Gets a mail access token from the backend for one account, with one recovery round.
 * obtain_access_token looks up the account, sends the mutation and turns the verdict on the answer
 * into an IpcError; refresh_access_token_with_client reads that error's code and message to choose
 * between giving up, rotating the backend session, or registering again before a second and last
 * attempt. The message strings are thus the contract between the two. Repeated user lookup
 * failures are counted per account and lane, and a success clears the count.
 */
#include "auth/rework/gmail_token.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

#include "auth/rework/classify.h"
#include "auth/rework/events.h"
#include "auth/rework/graced_failures.h"
#include "auth/rework/http_status.h"
#include "auth/rework/refresh.h"
#include "auth/rework/saturating.h"
#include "auth/rework/register.h"
#include "auth/rework/token_provider.h"
#include "auth/rework/wall_clock.h"
#include "config/rfc3339.h"
#include "json_input/json_input.h"
#include "json_input/parse_capped.h"
#include "logging/log.h"
#include "platform/http/client.h"

namespace brimlet::auth::rework::gmail_token {
namespace {

using error::ErrorCode;
using error::IpcError;
using Json = nlohmann::json;
using refresh::AuthVerdict;
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::rework::gmail_token";
constexpr std::string_view kMutation =
    "mutation obtain_access_token($email: String, $connectionDigest: String) { obtainAccessToken(email: $email, "
    "connectionDigest: $connectionDigest) { accessToken expiresAt ok errors } }";

// Holds a positive lifetime in seconds to 60..3600: 10 becomes 60 and 7200 becomes 3600. Zero or a
// negative remainder gives 3600, the same value parse_expires_at uses when it cannot read the
// field.
std::uint64_t clamp_lifetime(std::int64_t remaining) {
  if (remaining <= 0) return 3600;
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(remaining, 60, 3600));
}

// Accepts one optional sign followed by ASCII digits only, so a date such as "2030-01-01" is
// declined and left to the RFC 3339 parser. A value outside the signed 64-bit range also gives
// nullopt.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t from_epoch(std::int64_t t, std::int64_t now) {
  // A value above 10^12 is taken as milliseconds. With now = 1700000000, t = 1700001800000 becomes
  // 1700001800 and yields 1800 seconds.
  if (t > 1'000'000'000'000) t /= 1000;
  return clamp_lifetime(saturating_sub(t, now));
}

// Failure here is not fatal: a database error is logged and gives nullopt, as does a missing row,
// and the request then carries a null connectionDigest.
asio::awaitable<std::optional<std::string>> connection_digest(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  db::DbResult<std::vector<std::string>> rows = std::unexpected(db::DbError{});
  if (conn) {
    rows = db::query_texts(conn->get(), "SELECT value FROM settings WHERE scope = ? AND key = 'connection_digest'",
                           "account:" + account_id);
  } else {
    rows = std::unexpected(conn.error());
  }
  if (!rows) {
    logging::warn(kTarget, "[gmail-token] connection_digest 조회 실패 — 필드 생략: account_id={} error={}", account_id,
                  rows.error().text());
    co_return std::nullopt;
  }
  if (rows->empty()) co_return std::nullopt;
  // The setting may be stored as a JSON string or as bare text: "ab" with its quotes gives ab,
  // while a value that is not a JSON string is returned as stored.
  auto parsed = json_input::parse_or_discarded(rows->front());
  if (parsed.is_string()) co_return parsed.get<std::string>();
  co_return rows->front();
}

// Errors after which a new backend session is worth a try. Others, such as network and database
// errors, end the refresh after the first attempt.
bool is_attempt_retryable(const IpcError& e) { return e.code == ErrorCode::auth || e.code == ErrorCode::not_found; }

}  // namespace

std::uint64_t parse_expires_at(const Json* value, std::int64_t now) {
  if (!value || value->is_null()) return 3600;
  if (auto seconds = json_input::signed_64(*value)) return from_epoch(*seconds, now);
  if (value->is_number_unsigned()) return 3600;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (auto t = signed_decimal(text)) return from_epoch(*t, now);
    auto instant = config::rfc3339::parse(text);
    if (!instant) return 3600;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(instant->time_since_epoch()).count();
    return clamp_lifetime(saturating_sub(seconds, now));
  }
  return 3600;
}

asio::awaitable<Result> obtain_access_token(db::pool::PoolHandle pool,
                                            std::shared_ptr<platform::http::ZephHttpClient> client,
                                            std::string graphql_address, std::string account_id) {
  std::string email;
  {
    // The inner block lets go of this connection before connection_digest acquires its own, so one
    // call does not hold a connection while waiting for another.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(IpcError{ErrorCode::database, conn.error().text(), {}, {}});
    auto rows = db::query_texts(conn->get(), "SELECT email FROM accounts WHERE id = ?", account_id);
    if (!rows) co_return std::unexpected(IpcError{ErrorCode::database, rows.error().text(), {}, {}});
    if (rows->size() != 1) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
    email = rows->front();
  }
  auto digest = co_await connection_digest(pool, account_id);
  auto token = co_await token_provider::get_rework_access_token(pool, account_id);
  if (!token) co_return std::unexpected(token.error());

  // Written in the order the backend documents: query then variables, email then connectionDigest.
  using Ordered = nlohmann::ordered_json;
  Ordered variables = Ordered::object();
  variables["email"] = email;
  variables["connectionDigest"] = digest ? Ordered(*digest) : Ordered(nullptr);
  Ordered request = Ordered::object();
  request["query"] = kMutation;
  request["variables"] = std::move(variables);
  platform::http::PostOptions options;
  options.passthrough_statuses = {401, 402, 403};
  options.max_retries = 3;
  options.idempotent = false;
  auto body_value = platform::http::ordered_json_body(std::move(request));
  auto answer = co_await client->post_with_authorization(graphql_address, "JWT " + *token, std::move(body_value),
                                                         std::move(options), account_id);
  if (!answer) co_return std::unexpected(answer.error());
  const int status = answer->status();
  auto text = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  if (!text) co_return std::unexpected(IpcError::network_with_detail("error.rework.refresh_parse", text.error().text));
  Json body;
  // A body that is not valid JSON, whatever the status, becomes a network error, so the caller
  // does not rotate the session for it.
  try {
    body = json_input::parse_capped(*text);
  } catch (const Json::exception& e) {
    co_return std::unexpected(IpcError::network_with_detail("error.rework.refresh_parse", e.what()));
  }
  const std::string detail = "obtainAccessToken HTTP " + status_with_reason(status);
  switch (refresh::classify_auth_response(status, body)) {
    case AuthVerdict::Success: {
      const Json* access = nullptr;
      const Json* expires = nullptr;
      if (auto data = body.find("data"); data != body.end() && data->is_object()) {
        if (auto got = data->find("obtainAccessToken"); got != data->end() && got->is_object()) {
          if (auto a = got->find("accessToken"); a != got->end() && a->is_string()) access = &*a;
          if (auto x = got->find("expiresAt"); x != got->end()) expires = &*x;
        }
      }
      // Success without a usable token is reported as a network error, which
      // refresh_access_token_with_client returns as it is, without a rotation.
      if (!access) {
        logging::error(kTarget, "[gmail-token] accessToken·errors 없는 응답 — 일시 실패로 처리: account_id={} status={}",
                       account_id, status);
        co_return std::unexpected(IpcError::network_with_detail("error.rework.refresh_no_token", detail + ": access token missing"));
      }
      co_return TokenLifetime{access->get<std::string>(), parse_expires_at(expires, wall_now_seconds())};
    }
    case AuthVerdict::Transient:
      // An auth error here buys one rotation and retry; if the second attempt ends the same way,
      // the caller turns it into a network error. Other transient answers are network errors at
      // once, with no retry at this level.
      if (status == 401 || status == 403) {
        logging::warn(kTarget, "[gmail-token] 분류되지 않은 401/403 — rotation 1회 후 재시도: account_id={} status={}",
                      account_id, status);
        co_return std::unexpected(IpcError::auth_with_detail("error.rework.auth_unclassified", detail));
      }
      if (refresh::has_known_transient_code(body)) {
        logging::warn(kTarget, "[gmail-token] 백엔드 일시 장애(메일 서버 연동·DB) — 토큰 보존: account_id={} status={}",
                      account_id, status);
      } else {
        logging::error(kTarget, "[gmail-token] 분류되지 않은 오류 — 일시 실패로 처리, 토큰 보존: account_id={} status={}",
                       account_id, status);
      }
      co_return std::unexpected(IpcError::network_with_detail("error.platform.server.internal", detail));
    case AuthVerdict::Graced:
      logging::warn(kTarget, "[gmail-token] 사용자 조회 실패 — rotation 후 재시도: account_id={} status={}", account_id,
                    status);
      co_return std::unexpected(IpcError::auth_with_detail("error.rework.user_lookup_failed", detail));
    case AuthVerdict::Permanent:
      logging::warn(kTarget, "[gmail-token] 토큰 수준 인증 실패 — rotation 후 재시도, 재실패 시 영구: account_id={} status={}",
                    account_id, status);
      co_return std::unexpected(IpcError::auth_with_detail("error.platform.auth.expired", detail));
    // This message is the one that makes the caller skip rotation on the first attempt.
    case AuthVerdict::Rejected:
      logging::warn(kTarget, "[gmail-token] 계정·프로바이더 수준 거절 확인: account_id={} status={}", account_id, status);
      co_return std::unexpected(IpcError::auth_with_detail("error.gmail.reauth_required", detail));
  }
  co_return std::unexpected(IpcError::network_with_detail("error.platform.server.internal", detail));
}

// Makes at most two obtain calls, with one rotation between them, followed by a registration when
// the backend session is missing. Parameters are by value so that the coroutine frame owns them
// across each co_await.
asio::awaitable<Result> refresh_access_token_with_client(db::pool::PoolHandle pool,
                                                         std::shared_ptr<platform::http::ZephHttpClient> client,
                                                         std::string account_id,
                                                         std::optional<platform::AppHandle> app) {
  const std::string address = refresh::graphql_url();
  const std::string lane(refresh::kObtainLane);
  auto first = co_await obtain_access_token(pool, client, address, account_id);
  if (first) {
    clear_graced_failures(account_id, lane);
    co_return first;
  }
  if (!is_attempt_retryable(first.error())) co_return first;
  // Has to be tested before the rotation: a refused account is an auth error too and passes the
  // retryable check, but it goes back to the caller with the session left alone.
  if (first.error().message == "error.gmail.reauth_required") {
    logging::warn(kTarget, "[gmail-token] ZEPH 계정·프로바이더 수준 거절 — tier-1 rotation 생략, 재인증 필요: account_id={}",
                  account_id);
    co_return first;
  }

  auto rotated = co_await refresh::refresh_rework_token_with_optional_handle(client, address, pool, account_id, app);
  if (!rotated) {
    if (rotated.error().code != ErrorCode::not_found) co_return std::unexpected(rotated.error());
    logging::warn(kTarget, "[gmail-token] rework 토큰 없음 — 재등록 시도: account_id={} error={}", account_id,
                  rotated.error());
    auto registered = co_await register_account::register_account_internal(pool, client, account_id);
    if (!registered) co_return std::unexpected(registered.error());
    // Sent once registration has succeeded and before the second attempt, so the UI may hear of
    // the restored session even if that attempt fails.
    emit_account_event_or_global(app, kReworkRestored, account_id);
    logging::info(kTarget, "[gmail-token] 재등록 완료 — 토큰 요청 재시도: account_id={}", account_id);
  }

  auto second = co_await obtain_access_token(pool, client, address, account_id);
  if (second) {
    clear_graced_failures(account_id, lane);
    co_return second;
  }
  const auto& e = second.error();
  if (e.message == "error.rework.user_lookup_failed") {
    // Only the second attempt's failure is counted. Until the limit is reached the result is a
    // network error, with a detail such as "grace 1/3"; at the limit the count is cleared, so that
    // a later round starts anew, and the error becomes auth expired.
    auto note = note_graced_failure_with_gap(account_id, lane, wall_now(), refresh::kGraceGapSeconds);
    if (note.permanent) {
      clear_graced_failures(account_id, lane);
      co_return std::unexpected(
          IpcError::auth_with_detail("error.platform.auth.expired", "obtainAccessToken user lookup grace exhausted"));
    }
    co_return std::unexpected(IpcError::network_with_detail(
        "error.platform.server.internal", "obtainAccessToken user lookup grace " + std::to_string(note.count) + "/3"));
  }
  // Turned from auth into network, so a 401 or 403 that stayed unclassified does not pass as an
  // expired credential.
  if (e.message == "error.rework.auth_unclassified") {
    logging::error(kTarget, "[gmail-token] rotation 후에도 분류되지 않은 401/403 반복 — 토큰 보존: account_id={} detail={}",
                   account_id, e.detail.value_or(""));
    co_return std::unexpected(IpcError::network_with_detail("error.platform.server.internal", e.detail.value_or("")));
  }
  if (e.message == "error.gmail.reauth_required") {
    logging::warn(kTarget, "[gmail-token] tier-1 재시도 후에도 계정·프로바이더 수준 거절 — 재인증 필요: account_id={}",
                  account_id);
  }
  // Reached by a repeated Permanent or Rejected verdict, and by network, database and other
  // errors, which pass through unchanged.
  co_return second;
}

asio::awaitable<Result> refresh_access_token_via_zeph(db::pool::PoolHandle pool, std::string account_id,
                                                      std::optional<platform::AppHandle> app) {
  // Not a coroutine itself: it supplies the shared client and returns the inner awaitable.
  return refresh_access_token_with_client(std::move(pool), platform::http::ZephHttpClient::shared(),
                                          std::move(account_id), std::move(app));
}

}  // namespace brimlet::auth::rework::gmail_token
