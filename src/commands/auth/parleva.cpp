#include "commands/auth/parleva.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "account/ids.h"
#include "account/main_resolver.h"
#include "account/manager.h"
#include "app/app_state.h"
#include "appconfig/storage.h"
#include "auth/api_client.h"
#include "auth/oauth2/jwt_claims.h"
#include "auth/oauth2/token_store.h"
#include "commands/auth/completion.h"
#include "commands/auth/login_plan.h"
#include "commands/auth/parleva_flow.h"
#include "commands/auth/parleva_status.h"
#include "commands/auth/parleva_waiting.h"
#include "commands/auth/provision.h"
#include "commands/auth/requests.h"
#include "config/rfc3339.h"
#include "logging/log.h"
#include "platform/http/headers.h"
#include "platform/http/transport.h"
#include "platform/window_chrome.h"
#include "settings/repo.h"

namespace brimlet::commands::auth {
namespace {

using namespace std::chrono_literals;
using error::IpcError;
namespace http = platform::http;
namespace chrome = platform::window_chrome;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth::parleva";
constexpr std::int64_t kThirtyDays = 2'592'000;

template <typename T>
using Result = std::expected<T, IpcError>;

IpcError callback_failed_auth(std::string detail) {
  return IpcError::auth_with_detail("error.auth.oauth_callback_failed", std::move(detail));
}

Result<std::shared_ptr<http::HttpTransport>> suite_client(bool follow_redirects, const char* key) {
  auto settings = http::settings_from_environment(5000ms, 15000ms);
  settings.follow_redirects = follow_redirects;
  auto made = http::HttpTransport::create(std::move(settings));
  if (!made) return std::unexpected(IpcError::network_with_detail(key, made.error()));
  return std::move(*made);
}

// Removes the flow's entry from the pending deep-link table on every exit: a late deep link finds nothing.
struct FlowGuard {
  std::shared_ptr<startup_input::PendingSignIns> table;
  std::string state;
  FlowGuard(std::shared_ptr<startup_input::PendingSignIns> t, std::string s) : table(std::move(t)), state(std::move(s)) {}
  FlowGuard(const FlowGuard&) = delete;
  FlowGuard& operator=(const FlowGuard&) = delete;
  ~FlowGuard() {
    std::lock_guard lock(table->mutex);
    table->by_state.erase(state);
  }
};

// The waiting window and the parents' inert state never outlive the flow.
struct WaitingCleanup {
  platform::AppHandle app;
  std::optional<chrome::InertParentContent>* inert;
  bool armed = false;
  ~WaitingCleanup() {
    if (!armed) return;
    inert->reset();
    close_parleva_waiting_window(app, "흐름 종료(guard)");
  }
};

std::string read_locale(const std::optional<nlohmann::json>& value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Member reading for the suite's answers: the failure names the position or the member, never the answer's text.
Result<nlohmann::json> parse_object(std::string_view body) {
  try {
    auto doc = nlohmann::json::parse(body);
    if (!doc.is_object()) return std::unexpected(IpcError::auth_with_detail("error.auth.token_parse_failed", "invalid type: expected a map"));
    return doc;
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(IpcError::auth_with_detail("error.auth.token_parse_failed",
                                                      fmt::format("syntax error at byte {}", e.byte)));
  }
}

Result<std::optional<std::string>> text_member(const nlohmann::json& doc, const char* key, bool required) {
  auto it = doc.find(key);
  if (it == doc.end() || (it->is_null() && !required)) {
    if (required) return std::unexpected(IpcError::auth_with_detail("error.auth.token_parse_failed", fmt::format("missing field `{}`", key)));
    return std::optional<std::string>();
  }
  if (!it->is_string())
    return std::unexpected(IpcError::auth_with_detail("error.auth.token_parse_failed",
                                                      fmt::format("invalid type for field `{}`: expected a string", key)));
  return std::optional<std::string>(it->get<std::string>());
}

asio::awaitable<Result<std::string>> read_body(http::Response& response) {
  auto body = co_await response.read_all(http::kSmallAnswerLimit);
  if (!body) co_return std::unexpected(IpcError::network_with_detail("error.auth.token_response_read_failed", body.error().text));
  co_return std::move(*body);
}

std::int64_t lifetime_of(std::string_view access_token) {
  auto claims = brimlet::auth::oauth2::jwt_time_claims(access_token);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t out = 0;
  if (claims && !__builtin_sub_overflow(claims->exp, now, &out)) return out;
  logging::warn(kTarget, "[auth] access_token exp 파싱 실패 — 30일로 가정");
  return kThirtyDays;
}

using CodeResult = Result<std::string>;

asio::awaitable<CodeResult> receive_callback(rt::OneshotReceiver<startup_input::SignInResult>& rx) {
  auto got = co_await rx.receive();
  if (!got) co_return std::unexpected(IpcError::auth("error.auth.oauth_callback_failed"));
  if (!*got) co_return std::unexpected(callback_failed_auth(got->error()));
  co_return std::move(**got);
}

// The deep link and the poller race for the code, both under the 600 s limit; the losers are cancelled and
// waited for, so nothing of the race outlives it.
asio::awaitable<CodeResult> wait_for_code(rt::OneshotReceiver<startup_input::SignInResult>& rx,
                                          platform::AppHandle app, const RuraDodeWaiting& waiting,
                                          std::string flow_state, StatusFetch fetch, rt::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  auto callback_op = receive_callback(rx);
  auto poll_op = poll_rura_dode_status(app, waiting, std::move(flow_state), std::move(fetch), clock);
  auto limit_op = clock.sleep_for(600s);
  auto [order, callback_error, callback_value, poll_error, poll_value, limit_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(callback_op), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(poll_op), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(limit_op), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)limit_error;
  if (order[0] == 0 && !callback_error) co_return std::move(callback_value);
  if (order[0] == 1 && !poll_error) co_return std::move(poll_value);
  if (order[0] != 2 && (callback_error || poll_error)) {
    auto failure = order[0] == 0 ? callback_error : poll_error;
    std::rethrow_exception(failure);
  }
  logging::warn(kTarget, "[parleva][{}] 콜백/폴링 안전망 600초 만료", waiting.launch8());
  co_return std::unexpected(callback_failed_auth("timeout"));
}

}  // namespace

asio::awaitable<std::expected<nlohmann::ordered_json, IpcError>> start_parleva_login(
    std::shared_ptr<const app::AppState> state_ptr, platform::AppHandle app, ParlevaOptions options) {
  const app::AppState& state = *state_ptr;
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  const std::string base = options.base.empty() ? quorvane_oauth_base() : options.base;
  const bool reauth = options.reauth;
  logging::debug(kTarget, "[IPC start_parleva_login] reauth={}", reauth);

  if (!reauth) {
    auto no_main = co_await account::main_resolver::ensure_no_main(state.pool);
    if (!no_main) co_return std::unexpected(no_main.error());
  }
  const std::string verifier = make_code_verifier();
  const std::string challenge = code_challenge_of(verifier);
  const std::string flow_state = account::new_uuid_v4();
  settings::SettingsRepo repo(state.pool);
  auto locale_value = co_await repo.get("general", "locale");
  const std::string locale = locale_value ? read_locale(*locale_value) : std::string();
  const std::string url = authorize_url(base, kQuorvaneClientId, flow_state, challenge, chrome::language_part(locale));
  logging::debug(kTarget, "[parleva] authorize 요청 준비 완료");

  auto channel = rt::oneshot<startup_input::SignInResult>();
  rt::OneshotReceiver<startup_input::SignInResult> receiver = std::move(channel.second);
  {
    std::lock_guard lock(state.pending_sign_ins->mutex);
    state.pending_sign_ins->by_state.insert_or_assign(flow_state, std::move(channel.first));
  }
  FlowGuard guard(state.pending_sign_ins, flow_state);

  auto authorize_client = suite_client(false, "error.auth.oauth_callback_failed");
  if (!authorize_client) co_return std::unexpected(authorize_client.error());
  http::Request authorize;
  authorize.url = url;
  auto answered = co_await (*authorize_client)->send(std::move(authorize));
  if (!answered)
    co_return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", answered.error().text));
  const auto location_header = http::find_header(answered->headers(), "Location");
  if (!location_header || !platform::http::is_visible_ascii(*location_header))
    co_return std::unexpected(callback_failed_auth("authorize 302 Location 누락"));
  const std::string location(*location_header);
  auto params = extract_rura_dode_params(location);
  if (!params) co_return std::unexpected(params.error());
  const std::string launch8 = short_launch_id(params->launch_id);
  logging::debug(kTarget, "[parleva] launch_id={} 대기 페이지 수신", launch8);
  if (auto ok = ensure_openable_url(location, "https"); !ok)
    co_return std::unexpected(callback_failed_auth("대기 페이지 URL 거부: " + ok.error()));
  std::optional<std::string> deeplink = params->deeplink;
  if (deeplink) {
    if (auto ok = ensure_openable_url(*deeplink, "quorvane"); !ok) {
      logging::warn(kTarget, "[parleva] deeplink 거부({}) — 대기 페이지로 폴백", ok.error());
      deeplink.reset();
    }
  }
  RuraDodeWaiting waiting(params->launch_id, locale, location, deeplink);
  std::optional<chrome::InertParentContent> inert;
  WaitingCleanup cleanup{app, &inert, true};

  const bool window_open = co_await open_rura_dode_waiting_window(app, waiting, clock);
  if (window_open) {
    inert.emplace(chrome::InertParentContent::apply_all(app));
    int waited = 0;
    while (!waiting.deeplink_opened->load() && waited < 4000) {
      co_await clock.sleep_for(50ms);
      waited += 50;
    }
    if (waiting.deeplink_opened->load())
      logging::debug(kTarget, "[parleva] 대기 페이지가 딥링크를 발사했다 ({}ms)", waited);
    else
      logging::warn(kTarget, "[parleva] 대기 페이지가 {}ms 내 딥링크를 쏘지 않음", waited);
  }
  if (!waiting.deeplink_opened->load()) {
    if (waiting.deeplink) {
      logging::info(kTarget, "[parleva][{}] 메신저 딥링크를 직접 연다", launch8);
      open_messenger_deeplink(*waiting.deeplink, launch8, waiting.deeplink_opened);
    } else {
      logging::warn(kTarget, "[parleva][{}] 열 딥링크가 없음", launch8);
    }
    if (!window_open && !waiting.deeplink_opened->load())
      co_return std::unexpected(IpcError::internal_with_detail("error.auth.oauth_callback_failed", "대기 페이지·딥링크 모두 실패"));
  }

  auto status_client = suite_client(true, "error.auth.oauth_callback_failed");
  if (!status_client) co_return std::unexpected(status_client.error());
  StatusFetch fetch = [client = *status_client, target = status_url(base, params->launch_id)]()
      -> asio::awaitable<std::expected<std::string, std::string>> {
    http::Request request;
    request.url = target;
    request.headers.push_back(http::Header{std::string("Accept"), std::string("application/json")});
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return std::unexpected(sent.error().text);
    auto body = co_await sent->read_all(http::kSmallAnswerLimit);
    if (!body) co_return std::unexpected("status 본문 읽기 실패(재시도): " + body.error().text);
    co_return std::move(*body);
  };

  auto code = co_await wait_for_code(receiver, app, waiting, flow_state, fetch, clock);
  if (!code) co_return std::unexpected(code.error());

  inert.reset();
  close_parleva_waiting_window(app, "code 수신");
  (void)app.show_window(options.window);
  (void)app.focus_window(options.window);

  auto token_client = suite_client(true, "error.auth.token_exchange_failed");
  if (!token_client) co_return std::unexpected(token_client.error());
  http::Request token_request;
  token_request.method = "POST";
  token_request.url = base + "/oauth/token";
  token_request.headers.push_back(http::Header{std::string("Content-Type"), std::string("application/x-www-form-urlencoded")});
  token_request.body = token_request_body(kQuorvaneClientId, *code, verifier);
  auto token_answer = co_await (*token_client)->send(std::move(token_request));
  if (!token_answer)
    co_return std::unexpected(IpcError::network_with_detail("error.auth.token_exchange_failed", token_answer.error().text));
  auto token_body = co_await read_body(*token_answer);
  if (!token_body) co_return std::unexpected(token_body.error());
  auto token_doc = parse_object(*token_body);
  if (!token_doc) co_return std::unexpected(token_doc.error());
  auto access = text_member(*token_doc, "access_token", true);
  if (!access) co_return std::unexpected(access.error());
  auto refresh = text_member(*token_doc, "refresh_token", false);
  if (!refresh) co_return std::unexpected(refresh.error());
  const std::string access_token = **access;

  http::Request user_request;
  user_request.url = base + "/api/user";
  user_request.headers.push_back(http::Header{std::string("Authorization"), std::string("Bearer " + access_token)});
  auto user_answer = co_await (*token_client)->send(std::move(user_request));
  if (!user_answer)
    co_return std::unexpected(IpcError::network_with_detail("error.auth.appconfig_failed", user_answer.error().text));
  auto user_body = co_await read_body(*user_answer);
  if (!user_body) co_return std::unexpected(user_body.error());
  auto user_doc = parse_object(*user_body);
  if (!user_doc) co_return std::unexpected(user_doc.error());
  auto email_member = text_member(*user_doc, "email", true);
  if (!email_member) co_return std::unexpected(email_member.error());
  auto name_member = text_member(*user_doc, "name", false);
  if (!name_member) co_return std::unexpected(name_member.error());
  const std::string email = **email_member;
  std::string display_name = display_name_of(email);
  if (*name_member && (*name_member)->find_first_not_of(" \t\r\n\f\v") != std::string::npos) display_name = **name_member;

  auto config = co_await brimlet::auth::api_client::app_config_full(state.http, email);
  if (!config) {
    logging::warn(kTarget, "[parleva] appconfig 조회 실패 — 로그인 중단: {}", config.error().message);
    co_return std::unexpected(config.error());
  }
  auto saved = co_await appconfig::storage::save_response(state.pool, email, config->second);
  if (!saved) logging::warn(kTarget, "[appconfig] parleva 응답 저장 실패: {}", saved.error());
  const MailHosts hosts = resolve_mail_hosts(config->first, mail_defaults());

  auto accounts = co_await account::manager::list_accounts(state.pool);
  if (!accounts) co_return std::unexpected(accounts.error());
  const account::models::Account* match = nullptr;
  for (const auto& a : *accounts)
    if (same_address(a.email, email)) {
      match = &a;
      break;
    }
  brimlet::auth::oauth2::TokenSet tokens;
  tokens.access_token = access_token;
  tokens.refresh_token = *refresh;
  tokens.scope = std::string("web");
  tokens.lifetime_seconds = lifetime_of(access_token);
  std::string account_id;
  bool created = false;
  if (!match) {
    if (reauth)
      co_return std::unexpected(IpcError::validation_with_detail(
          "error.account.reauth_no_match", "reauth 대상 email=" + email + " 에 해당하는 기존 계정 없음"));
    auto prepared = brimlet::auth::oauth2::prepare_oauth_token("quorvane", "quorvane", tokens);
    if (!prepared) co_return std::unexpected(prepared.error());
    std::vector<ServerEntry> servers;
    servers.push_back(ServerEntry{std::string("imap"), hosts.imap_host, hosts.imap_port});
    servers.push_back(ServerEntry{std::string("smtp"), hosts.smtp_host, hosts.smtp_port});
    std::vector<brimlet::auth::oauth2::PreparedOAuthToken> rows;
    rows.push_back(std::move(*prepared));
    auto provisioned = co_await provision_oauth_account(state.pool, email, display_name, "quorvane", std::move(servers),
                                                        std::move(rows), config->first.smtp_security, true);
    if (!provisioned) co_return std::unexpected(provisioned.error());
    account_id = provisioned->account_id;
    created = true;
  } else {
    if (reauth && !match->is_main)
      co_return std::unexpected(IpcError::validation_with_detail(
          "error.account.reauth_no_match",
          "reauth 대상이 아닌 계정에 매칭 — IdP email=" + email + " account_id=" + match->id + " is_main=false"));
    account_id = match->id;
    auto conn = co_await state.pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", conn.error().text()));
    auto updated = db::execute(conn->get(), "UPDATE accounts SET auth_type = 'oauth2', updated_at = ? WHERE id = ?",
                               config::rfc3339::now_utc(false), account_id);
    if (!updated) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", updated.error().text()));
  }
  if (!*refresh) logging::warn(kTarget, "[auth] refresh_token 없이 저장 account_id={}", account_id);
  if (!created) {
    auto stored = co_await brimlet::auth::oauth2::store_oauth_token(state.pool, account_id, "quorvane", "quorvane", tokens);
    if (!stored) co_return std::unexpected(stored.error());
  }
  LoginCompletion completion;
  completion.account_id = account_id;
  completion.log_label = std::string("[parleva]");
  completion.flow = "Parleva 로그인";
  completion.new_account = created;
  completion.repair_main = !reauth && !created;
  auto finished = co_await finish_login_success(state, std::move(completion));
  if (!finished) co_return std::unexpected(finished.error());
  logging::info(kTarget, "Parleva 로그인 성공: email={}", email);
  auto idp = co_await repo.set("account:" + account_id, "oauthIdp", nlohmann::json("parleva"));
  if (idp)
    logging::debug(kTarget, "[settings] oauthIdp 기록 account_id={} provider=parleva", account_id);
  else
    logging::warn(kTarget, "[settings] oauthIdp 기록 실패 account_id={}: {}", account_id, idp.error().message);
  co_return brimlet::auth::models::login_result(account_id, email, "Parleva 로그인 성공");
}

}  // namespace brimlet::commands::auth
