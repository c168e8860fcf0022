#include "commands/auth/web_signin.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include <chrono>
#include <ctime>

#include "account/main_resolver.h"
#include "account/manager.h"
#include "app/app_state.h"
#include "appconfig/policy.h"
#include "appconfig/storage.h"
#include "ascii/ascii.h"
#include "auth/api_client.h"
#include "auth/oauth2/landing.h"
#include "auth/oauth2/token_store.h"
#include "auth/oauth2_provider/provider_name.h"
#include "auth/oauth2_provider/token_access.h"
#include "commands/auth/completion.h"
#include "commands/auth/login_plan.h"
#include "commands/auth/native_session.h"
#include "commands/auth/parleva_flow.h"
#include "commands/auth/provision.h"
#include "commands/auth/requests.h"
#include "commands/auth/signin_window.h"
#include "commands/auth/sub_appconfig.h"
#include "config/rfc3339.h"
#include "gmail/error.h"
#include "gmail/scope.h"
#include "logging/log.h"
#include "platform/environment.h"
#include "platform/http/transport.h"
#include "rt/task.h"
#include "rt/timeout.h"
#include "settings/repo.h"

namespace brimlet::commands::auth {
namespace {

using namespace std::chrono_literals;
using error::IpcError;
namespace oauth2 = brimlet::auth::oauth2;
namespace provider_ns = brimlet::auth::oauth2_provider;
namespace http = platform::http;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth::web_signin";
template <typename T>
using Result = std::expected<T, IpcError>;

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

struct Context {
  StartOAuthLoginRequest request;
  bool email_less = false;
  std::optional<std::string> hint;
  std::string provider;  // gmail, quorvane
  bool is_gmail = false;
  MailHosts hosts;
  std::optional<std::string> smtp_security;
  bool deferred_host_check = false;
  std::string locale;
  std::optional<std::string> enterprise;
  std::string prefix;
};

struct Checked {
  oauth2::TokenSet tokens;
  std::string target_email;
  std::optional<std::string> token_email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
};

std::shared_ptr<http::HttpTransport> plain_client(std::chrono::milliseconds total) {
  auto made = http::HttpTransport::create(http::settings_from_environment(5000ms, total));
  return made ? *made : nullptr;
}

struct UserRecord {
  std::optional<std::string> email, name, picture;
};

// GET <base><path> with a Bearer token; the JSON object's texts, or why not (status and body for the caller).
struct Fetched {
  int status = 0;
  std::string body;
};
asio::awaitable<std::expected<Fetched, std::string>> bearer_get(std::string url, std::string token,
                                                                 std::chrono::milliseconds total, bool* connect_failed) {
  auto client = plain_client(total);
  if (!client) co_return std::unexpected(std::string("HTTP client set-up failed"));
  http::Request request;
  request.url = std::move(url);
  request.headers.push_back(http::Header{std::string("Authorization"), "Bearer " + token});
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    if (connect_failed) *connect_failed = sent.error().kind == http::TransportErrorKind::connect;
    co_return std::unexpected(sent.error().text);
  }
  auto body = co_await sent->read_all(http::kSmallAnswerLimit);
  if (!body) co_return std::unexpected(std::move(body.error().text));
  Fetched out;
  out.status = sent->status();
  out.body = std::move(*body);
  co_return out;
}

UserRecord read_user(const std::string& body, bool* ok) {
  UserRecord r;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  *ok = doc.is_object();
  if (!*ok) return r;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = doc.find(k);
    if (it == doc.end() || !it->is_string() || trimmed(it->get<std::string>()).empty()) return std::nullopt;
    return it->get<std::string>();
  };
  r.email = text("email");
  r.name = text("name");
  r.picture = text("picture");
  return r;
}

asio::awaitable<Result<UserRecord>> fetch_userinfo(std::string access) {
  bool connect_failed = false;
  auto got = co_await bearer_get(google_userinfo_base() + "/oauth2/v3/userinfo", access, 15s, &connect_failed);
  if (!got) co_return std::unexpected(gmail::GmailError::from_http_error(connect_failed, got.error()).to_ipc_error());
  if (got->status == 401) co_return std::unexpected(gmail::GmailError::of(gmail::GmailError::Kind::auth, "userinfo 401: " + got->body).to_ipc_error());
  if (got->status < 200 || got->status > 299)
    co_return std::unexpected(gmail::GmailError::http(static_cast<std::uint16_t>(got->status), got->body).to_ipc_error());
  bool ok = false;
  auto record = read_user(got->body, &ok);
  if (!ok) co_return std::unexpected(gmail::GmailError::of(gmail::GmailError::Kind::parse, "userinfo: not a JSON object").to_ipc_error());
  if (!record.email) co_return std::unexpected(gmail::GmailError::of(gmail::GmailError::Kind::parse, "userinfo email 비어있음").to_ipc_error());
  co_return record;
}

// The suite user behind a token: its e-mail (for a token message without one) and its name.
asio::awaitable<std::optional<UserRecord>> fetch_quorvane_user(std::string access) {
  auto got = co_await bearer_get(quorvane_oauth_base() + "/api/user", access, 10s, nullptr);
  if (!got || got->status < 200 || got->status > 299) {
    logging::warn(kTarget, "[account-name] suite 사용자 조회 실패 — 로컬 파트를 쓴다: {}", got ? std::to_string(got->status) : got.error());
    co_return std::nullopt;
  }
  bool ok = false;
  auto record = read_user(got->body, &ok);
  if (!ok) {
    logging::warn(kTarget, "[account-name] suite 사용자 응답 파싱 실패 — 로컬 파트를 쓴다");
    co_return std::nullopt;
  }
  logging::info(kTarget, "[account-name] suite 사용자 조회 완료 has_name={}", record.name.has_value());
  co_return record;
}

IpcError mismatch(const char* key, const std::string& detail, const std::string& authenticated, const std::string& expected) {
  return IpcError::validation_with_detail(key, detail).with_params({{"authenticated", authenticated}, {"expected", expected}});
}

asio::awaitable<Result<Context>> prepare(const app::AppState& state, StartOAuthLoginRequest request) {
  Context ctx;
  ctx.request = std::move(request);
  const auto& r = ctx.request;
  ctx.email_less = trimmed(r.email).empty();
  if (r.provider) {
    const std::string h = ascii::lower(trimmed(*r.provider));
    if (!h.empty()) ctx.hint = h;
  }
  logging::debug(kTarget, "[IPC start_oauth_login] email={} sub_add={} reauth={} email_less={} provider={}", r.email,
                 r.sub_add, r.reauth, ctx.email_less, ctx.hint.value_or("None"));
  if (r.reauth && r.sub_add)
    co_return std::unexpected(IpcError::validation_with_detail("error.account.reauth_no_match", "reauth 와 sub_add 는 동시에 사용할 수 없음"));
  if (ctx.email_less && !r.sub_add)
    co_return std::unexpected(IpcError::validation_with_detail(
        "error.account.email_required", "email 이 비어 있는 OAuth 진입은 서브 추가(sub_add) 모드에서만 허용"));
  if (!r.reauth && !r.sub_add) {
    auto no_main = co_await account::main_resolver::ensure_no_main(state.pool);
    if (!no_main) co_return std::unexpected(no_main.error());
  }
  if (r.sub_add) {
    const bool allowed = co_await appconfig::policy::allows(state.pool, "AllowMultipleAccounts");
    if (!allowed) {
      logging::warn(kTarget, "[oauth] 다계정 정책 거부 — sub_add 진입 차단 email={}", r.email);
      co_return std::unexpected(IpcError::validation("error.account.policy_multi_account_denied"));
    }
    if (!r.email.empty()) {
      auto domain = co_await appconfig::policy::ensure_sub_account_domain_allowed(state.pool, r.email);
      if (!domain) co_return std::unexpected(domain.error());
      auto conn = co_await state.pool->acquire();
      if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
      auto found = db::query_texts(conn->get(), "SELECT EXISTS (SELECT 1 FROM accounts WHERE email = ? COLLATE NOCASE)", r.email);
      if (!found) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", found.error().text()));
      if (!found->empty() && found->front() == "1")
        co_return std::unexpected(IpcError::validation_with_detail("error.account.duplicate", "email=" + r.email + " 은 이미 등록된 계정"));
    }
  }
  std::optional<brimlet::auth::models::CheckEmailResult> config;
  if (!ctx.email_less) {
    auto full = co_await brimlet::auth::api_client::app_config_full(state.http, r.email);
    if (!full) {
      if (!ctx.hint) co_return std::unexpected(full.error());
      logging::warn(kTarget, "[oauth] appconfig 조회 실패 — provider 명시({})로 진행: {}", *ctx.hint, full.error().message);
    } else {
      config = full->first;
      ctx.enterprise = appconfig::storage::enterprise_server_addr(full->second);
      if (!r.reauth && !r.sub_add) {
        auto saved = co_await appconfig::storage::save_response(state.pool, r.email, full->second);
        if (!saved) logging::warn(kTarget, "[appconfig] start_oauth_login 응답 저장 실패: {}", saved.error());
      }
    }
  }
  std::string provider_text = config && config->service_provider ? *config->service_provider : std::string("Brimlet");
  if (ctx.hint) provider_text = *ctx.hint;
  ctx.provider = provider_ns::map_provider_name(provider_text);
  ctx.is_gmail = ctx.provider == "gmail";
  if (ctx.is_gmail && !r.reauth && !r.sub_add) {
    logging::warn(kTarget, "[oauth] Gmail main 로그인 거부 email={}", r.email);
    co_return std::unexpected(IpcError::validation("error.auth.gmail_main_not_supported"));
  }
  if (!ctx.is_gmail && !is_oauth_login_provider_supported(ctx.provider)) {
    logging::warn(kTarget, "[oauth] 미지원 provider={} 로그인 거부 (ms365 는 네이티브 로그인으로 재작성 예정)", ctx.provider);
    co_return std::unexpected(IpcError::validation("error.auth.provider_not_supported"));
  }
  ctx.hosts = resolve_mail_hosts(config, mail_defaults());
  ctx.smtp_security = config ? config->smtp_security : std::nullopt;
  if (r.sub_add) {
    if (ctx.email_less && !ctx.is_gmail) {
      ctx.deferred_host_check = true;
    } else {
      auto hosts = co_await appconfig::policy::ensure_sub_account_hosts_allowed(state.pool, ctx.hosts.imap_host, ctx.hosts.smtp_host);
      if (!hosts) co_return std::unexpected(hosts.error());
    }
  }
  settings::SettingsRepo repo(state.pool);
  auto locale = co_await repo.get("general", "locale");
  if (locale && *locale && (*locale)->is_string()) ctx.locale = (*locale)->get<std::string>();
  ctx.prefix = ctx.is_gmail ? "[oauth-hybrid] 체크포인트" : "[oauth] 단계";
  co_return std::move(ctx);
}

asio::awaitable<Result<std::string>> run_route(const app::AppState& state, platform::AppHandle app, const Context& ctx,
                                               rt::Clock& clock) {
  const auto kind = ctx.is_gmail ? oauth2::LandingProvider::gmail : oauth2::LandingProvider::quorvane;
  auto start = co_await oauth2::prepare_gmail_landing_flow(kind, ctx.request.email, ctx.locale, ctx.enterprise, state.pool);
  if (!start) co_return std::unexpected(start.error());
  const auto started = clock.now();
  if (ctx.is_gmail) {
    const std::string address = oauth2::apply_locale_hint(start->sign_in_address, ctx.locale);
    logging::info(kTarget, "[oauth-hybrid] 진입 — 경로={} prompt=consent 포함={}, 브라우저 폴백 없음, timeout=300s", "native-session",
                  address.find("prompt=consent") != std::string::npos);
    start->flow.listener->close();  // the native route serves nothing on it
    co_return co_await run_native_session(app, address, clock, started);
  }
  auto outcome = co_await run_oauth_webview_flow(app, start->flow, start->sign_in_address, ctx.locale, clock);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (outcome->kind == oauth2::OAuthCallbackResult::Kind::cancelled)
    co_return std::unexpected(IpcError::validation("error.auth.oauth_cancelled"));
  if (outcome->kind == oauth2::OAuthCallbackResult::Kind::code) {
    logging::warn(kTarget, "{}④ 예기치 못한 Code 콜백 수신 — 이 로그인 경로는 code exchange 를 쓰지 않는다", ctx.prefix);
    co_return std::unexpected(IpcError::auth("error.auth.oauth_callback_failed"));
  }
  co_return std::move(outcome->text);
}

asio::awaitable<Result<Checked>> check_token(const app::AppState& state, Context& ctx, const std::string& text) {
  auto parsed = provider_ns::parse_token_message(text);
  if (!parsed) co_return std::unexpected(parsed.error());
  const auto& p = *parsed;
  Checked out;
  const auto& raw_email = p.email ? p.email : p.username;
  if (raw_email && !trimmed(*raw_email).empty()) out.token_email = raw_email;
  const auto scope = provider_ns::decoded_allowed_scope(p);
  logging::info(kTarget, "{}④ 토큰 메시지 파싱 — accessToken={} refreshToken={} allowedScope={} email={}", ctx.prefix,
                p.access_token.has_value() || (p.quorvane && p.quorvane->access_token), p.refresh_token.has_value(),
                scope.has_value(), out.token_email.has_value());
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (ctx.is_gmail) {
    auto access = p.quorvane && p.quorvane->access_token ? p.quorvane->access_token : p.access_token;
    if (!access) co_return std::unexpected(IpcError::auth("error.auth.token_parse_failed"));
    if (!p.refresh_token)
      logging::debug(kTarget, "[gmail][token] refresh_token 미수신 — native 경로 redirect 는 싣지 않는다(설계상 정상, ZEPH 2-tier 갱신)");
    out.tokens.access_token = *access;
    out.tokens.scope = scope;
    out.tokens.lifetime_seconds = static_cast<std::int64_t>(provider_ns::expires_in_secs(p, now).value_or(3600));
  } else {
    if (!p.p_refresh_token) logging::debug(kTarget, "{}④ quorvane refresh_token 미수신 — ZEPH landing 설계상 정상(갱신은 obtainAccessToken 담당)", ctx.prefix);
    auto access = provider_ns::imap_access_token(p);
    if (!access) co_return std::unexpected(IpcError::auth("error.auth.token_parse_failed"));
    out.tokens.access_token = *access;
    out.tokens.refresh_token = p.p_refresh_token;
    out.tokens.lifetime_seconds = static_cast<std::int64_t>(provider_ns::expires_in_secs(p, now).value_or(2'592'000));
    // A suite message without an e-mail is checked against the suite's own record of the token's user.
    if (!out.token_email) {
      auto user = co_await fetch_quorvane_user(out.tokens.access_token);
      if (user && user->email) out.token_email = user->email;
      if (user) out.name = user->name;
      if (!out.token_email) co_return std::unexpected(IpcError::auth("error.auth.email_missing_from_token"));
    }
  }
  if (ctx.email_less) {
    if (!out.token_email) co_return std::unexpected(IpcError::auth("error.auth.email_missing_from_token"));
    out.target_email = *out.token_email;
  } else {
    out.target_email = ctx.request.email;
  }
  if (ctx.deferred_host_check) {
    auto full = co_await brimlet::auth::api_client::app_config_full(state.http, *out.token_email);
    if (!full) co_return std::unexpected(full.error());
    ctx.hosts = resolve_mail_hosts(full->first, mail_defaults());
    ctx.smtp_security = full->first.smtp_security;
    logging::info(kTarget, "[oauth] email-less 서브 — 토큰 email 로 appconfig 조회, imap={}:{} smtp={}:{}", ctx.hosts.imap_host,
                  ctx.hosts.imap_port, ctx.hosts.smtp_host, ctx.hosts.smtp_port);
    auto hosts = co_await appconfig::policy::ensure_sub_account_hosts_allowed(state.pool, ctx.hosts.imap_host, ctx.hosts.smtp_host);
    if (!hosts) co_return std::unexpected(hosts.error());
  }
  if (ctx.is_gmail) {
    (void)gmail::scope::validate_gmail_scope(scope);
    auto info = co_await fetch_userinfo(out.tokens.access_token);
    if (!info) co_return std::unexpected(info.error());
    if (!gmail::userinfo::email_matches(*info->email, out.target_email))
      co_return std::unexpected(mismatch("error.account.google_email_mismatch",
                                         "입력 email=" + out.target_email + " 과 인증된 Google 계정=" + *info->email + " 불일치",
                                         *info->email, out.target_email));
    logging::info(kTarget, "[oauth-hybrid] 체크포인트⑤ scope 검증 + userinfo email 대조 통과 (email={}, 표시명={})", *info->email,
                  info->name.value_or("(없음)"));
    out.name = info->name;
    out.picture = info->picture;
  }
  const bool skip = !ctx.request.reauth && (ctx.is_gmail || ctx.email_less);
  if (!skip && out.token_email && !same_address(*out.token_email, out.target_email)) {
    logging::warn(kTarget, "[oauth] 인증된 email 이 대상 email 과 불일치 — 거부 (reauth={}, gmail={})", ctx.request.reauth, ctx.is_gmail);
    co_return std::unexpected(mismatch(ctx.request.reauth ? "error.account.reauth_email_mismatch" : "error.account.account_email_mismatch",
                                       "대상 email=" + out.target_email + " 과 인증된 email=" + *out.token_email + " 불일치",
                                       *out.token_email, out.target_email));
  }
  co_return std::move(out);
}

asio::awaitable<Result<nlohmann::ordered_json>> store_account(const app::AppState& state, const Context& ctx, Checked checked) {
  const std::string service = ctx.is_gmail ? "gmail_api" : "quorvane";
  auto accounts = co_await account::manager::list_accounts(state.pool);
  if (!accounts) co_return std::unexpected(accounts.error());
  std::optional<std::string> found;
  for (const auto& a : *accounts)
    if (same_address(a.email, checked.target_email)) {
      found = a.id;
      break;
    }
  std::string account_id;
  bool created = false;
  if (found && ctx.request.sub_add)
    co_return std::unexpected(IpcError::validation_with_detail("error.account.duplicate", "email=" + checked.target_email + " 은 이미 등록된 계정"));
  if (found) {
    account_id = *found;
    auto conn = co_await state.pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", conn.error().text()));
    auto updated = db::execute(conn->get(), "UPDATE accounts SET auth_type = 'oauth2', updated_at = ? WHERE id = ?",
                               config::rfc3339::now_utc(false), account_id);
    if (!updated) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", updated.error().text()));
    logging::info(kTarget, "{}⑥ 기존 계정 갱신 account_id={} email={} (신규 생성 아님)", ctx.prefix, account_id, checked.target_email);
  } else if (ctx.request.reauth) {
    co_return std::unexpected(IpcError::validation_with_detail("error.account.reauth_no_match",
                                                               "reauth 대상 email=" + checked.target_email + " 에 해당하는 기존 계정 없음"));
  } else {
    auto prepared = oauth2::prepare_oauth_token(service, ctx.provider, checked.tokens);
    if (!prepared) co_return std::unexpected(prepared.error());
    if (!ctx.is_gmail && !checked.name) {
      auto user = co_await fetch_quorvane_user(checked.tokens.access_token);
      if (user) checked.name = user->name;
    }
    const std::string display = checked.name ? trimmed(*checked.name) : display_name_of(checked.target_email);
    std::vector<ServerEntry> servers;
    if (!ctx.is_gmail) {
      servers.push_back(ServerEntry{std::string("imap"), ctx.hosts.imap_host, ctx.hosts.imap_port});
      servers.push_back(ServerEntry{std::string("smtp"), ctx.hosts.smtp_host, ctx.hosts.smtp_port});
    }
    std::vector<oauth2::PreparedOAuthToken> rows;
    rows.push_back(std::move(*prepared));
    auto made = co_await provision_oauth_account(state.pool, checked.target_email, display, ctx.provider, std::move(servers),
                                                 std::move(rows), ctx.smtp_security, !ctx.request.sub_add);
    if (!made) co_return std::unexpected(made.error());
    account_id = made->account_id;
    created = true;
    logging::info(kTarget, "{}⑥ 계정 생성 account_id={} email={} provider={} 표시명={} is_default={}", ctx.prefix, account_id,
                  checked.target_email, ctx.provider, display, made->is_default);
  }
  if (ctx.is_gmail && checked.picture) {
    auto saved = co_await account::manager::set_avatar_url(state.pool, account_id, *checked.picture);
    if (!saved) logging::warn(kTarget, "[oauth-hybrid][avatar] gmail 프로필 사진 저장 실패 account_id={}: {}", account_id, saved.error().message);
  }
  if (!created) {
    auto stored = co_await oauth2::store_oauth_token(state.pool, account_id, service, ctx.provider, checked.tokens);
    if (!stored) co_return std::unexpected(stored.error());
    if (ctx.is_gmail)
      logging::info(kTarget, "[oauth-hybrid] 체크포인트⑦ 토큰 저장 완료 account_id={} service={} expires_in={}s — 계정 설정 완료",
                    account_id, service, checked.tokens.lifetime_seconds);
  }
  LoginCompletion completion;
  completion.account_id = account_id;
  completion.log_label = ctx.prefix + "⑧";
  completion.log_suffix = fmt::format(" sub={}", ctx.request.sub_add);
  completion.flow = "OAuth 로그인";
  completion.new_account = created;
  completion.repair_main = !ctx.request.reauth && !ctx.request.sub_add && !created;
  auto finished = co_await finish_login_success(state, std::move(completion));
  if (!finished) co_return std::unexpected(finished.error());
  if (ctx.request.sub_add && !checked.target_email.empty()) {
    auto executor = co_await asio::this_coro::executor;
    rt::spawn_detached(executor, ensure_sub_appconfig_core(state.pool, state.http, state.app_handle, account_id, checked.target_email),
                       "sub-account provisioning after the web sign-in");
  }
  logging::info(kTarget, "OAuth 로그인 성공: email={}, provider={}", checked.target_email, ctx.provider);
  settings::SettingsRepo repo(state.pool);
  auto idp = co_await repo.set("account:" + account_id, "oauthIdp", nlohmann::json(ctx.provider));
  if (idp) logging::debug(kTarget, "[settings] oauthIdp 기록 account_id={} provider={}", account_id, ctx.provider);
  else logging::warn(kTarget, "[settings] oauthIdp 기록 실패 account_id={} provider={}: {}", account_id, ctx.provider, idp.error().message);
  co_return brimlet::auth::models::login_result(account_id, checked.target_email, "OAuth 로그인 성공");
}

}  // namespace

std::string google_userinfo_base() {
  return platform::env_value("BRIMLET_GOOGLE_USERINFO_URL").value_or("https://www.googleapis.com");
}

bool is_oauth_login_provider_supported(std::string_view provider) { return provider == "gmail" || provider == "quorvane"; }

std::expected<StartOAuthLoginRequest, std::string> read_start_oauth_login_request(const nlohmann::json& value) {
  nlohmann::json object = value;
  if (value.is_array()) {
    static constexpr const char* kKeys[] = {"email", "provider", "sub_add", "reauth"};
    if (value.empty() || value.size() > 4) return std::unexpected(fmt::format("invalid length {}, expected 1 to 4 values", value.size()));
    object = nlohmann::json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[kKeys[i]] = value[i];
  }
  if (!object.is_object()) return std::unexpected(std::string("invalid type: expected a map"));
  StartOAuthLoginRequest out;
  auto email = object.find("email");
  if (email == object.end()) return std::unexpected(std::string("missing field `email`"));
  if (!email->is_string()) return std::unexpected(std::string("invalid type for field `email`: expected a string"));
  out.email = email->get<std::string>();
  if (auto p = object.find("provider"); p != object.end() && !p->is_null()) {
    if (!p->is_string()) return std::unexpected(std::string("invalid type for field `provider`: expected a string"));
    out.provider = p->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"sub_add", &out.sub_add}, std::pair{"reauth", &out.reauth}}) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a boolean", key));
    *field = it->get<bool>();
  }
  return out;
}

asio::awaitable<std::expected<nlohmann::ordered_json, IpcError>> start_oauth_login(std::shared_ptr<const app::AppState> state_ptr,
                                                                                   platform::AppHandle app,
                                                                                   StartOAuthLoginRequest request,
                                                                                   rt::Clock* clock_ptr) {
  const app::AppState& state = *state_ptr;
  rt::Clock& clock = clock_ptr ? *clock_ptr : rt::system_clock();
  auto ctx = co_await prepare(state, std::move(request));
  if (!ctx) co_return std::unexpected(ctx.error());
  auto text = co_await run_route(state, app, *ctx, clock);
  if (!text) co_return std::unexpected(text.error());
  auto checked = co_await check_token(state, *ctx, *text);
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await store_account(state, *ctx, std::move(*checked));
}

}  // namespace brimlet::commands::auth
