// The sign-in commands: password sign-in, re-authentication, logout, the current account, the address check,
// and the OAuth status and revoke commands.
#include <nlohmann/json.hpp>

#include "account/connection_test/connection_test.h"
#include "account/credential.h"
#include "account/main_resolver.h"
#include "account/manager.h"
#include "account/services.h"
#include "app/app_state.h"
#include "appconfig/storage.h"
#include "auth/api_client.h"
#include "auth/oauth2/token_store.h"
#include "commands/window/window_commands.h"
#include "commands/areas.h"
#include "commands/auth/completion.h"
#include "commands/auth/login_plan.h"
#include "commands/auth/parleva.h"
#include "commands/auth/web_signin.h"
#include "commands/auth/requests.h"
#include "commands/auth/teardown.h"
#include "commands/records/accounts.h"
#include "config/rfc3339.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "sync/round.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth";
using error::IpcError;
namespace models = brimlet::auth::models;

// A key written twice inside the request is refused like a missing one: which value was meant is unknown.
std::optional<CommandError> repeated_request_key(const CallContext& call, const Args& args) {
  for (const auto& pointer : call.repeated_args)
    if (pointer.rfind("/request/", 0) == 0)
      return invalid_arg(args.command(), "request", "duplicate field `" + pointer.substr(9) + "`");
  return std::nullopt;
}

IpcError credential_error(const char* key, const account::credential::CredentialError& e) {
  return IpcError::auth_with_detail(key, e.display());
}

asio::awaitable<void> save_answer(db::pool::PoolHandle pool, std::string email, nlohmann::json raw,
                                  std::string_view failure_line) {
  auto saved = co_await appconfig::storage::save_response(std::move(pool), std::move(email), std::move(raw));
  if (!saved) logging::warn(kTarget, "[appconfig] {}: {}", failure_line, saved.error());
}

asio::awaitable<Outcome> login_body(CallContext call, Args args) {
  if (auto repeated = repeated_request_key(call, args)) co_return std::unexpected(*repeated);
  auto read = models::read_login_request(args.value("request"));
  if (!read) co_return std::unexpected(invalid_arg(args.command(), "request", read.error()));
  const models::LoginRequest request = std::move(*read);
  const auto& state = *call.state;
  const bool reauth = request.reauth == true;
  const bool password_given = !request.password.empty();
  std::optional<std::string> smtp_password;
  if (request.smtp_password && !request.smtp_password->empty()) smtp_password = request.smtp_password;
  logging::debug(kTarget, "[IPC login] email={} reauth={} password_provided={} smtp_password_provided={}",
                 request.email, reauth, password_given, smtp_password.has_value());

  if (!reauth) {
    auto no_main = co_await account::main_resolver::ensure_no_main(state.pool);
    if (!no_main) co_return fail(no_main.error());
  }
  auto config = co_await brimlet::auth::api_client::app_config_full(state.http, request.email);
  if (!config) co_return fail(config.error());
  co_await save_answer(state.pool, request.email, std::move(config->second), "login 응답 저장 실패");
  const auto servers = auth::login_servers(config->first, auth::mail_defaults());

  auto accounts = co_await account::manager::list_accounts(state.pool);
  if (!accounts) co_return fail(accounts.error());
  std::optional<std::string> existing;
  for (const auto& a : *accounts) {
    if (auth::same_address(a.email, request.email)) {
      existing = a.id;
      break;
    }
  }

  std::string imap_password;
  if (reauth && !existing) {
    co_return fail(IpcError::validation_with_detail("error.account.reauth_no_match",
                                                    "reauth 대상 email=" + request.email + " 에 해당하는 기존 계정 없음"));
  } else if (password_given) {
    imap_password = request.password;
  } else if (existing) {
    logging::info(kTarget, "[account] 재인증 — 저장된 IMAP 자격증명으로 검증 id={}", *existing);
    auto stored = co_await account::credential::get_password_db(state.pool, *existing, "imap");
    if (!stored) co_return fail(credential_error("error.account.credential_decrypt_failed", stored.error()));
    imap_password = std::move(*stored);
  } else {
    co_return fail(IpcError::validation_with_detail(
        "error.account.password_required", "email=" + request.email + " 에 대해 비밀번호가 비어 있고 기존 계정도 없음"));
  }

  auto verified = co_await brimlet::auth::api_client::verify_imap(state.http, request.email, imap_password,
                                                                  servers.imap_host, servers.imap_port);
  if (!verified) co_return fail(verified.error());

  std::string account_id;
  const bool created = !existing;
  if (created) {
    account::models::CreateAccountRequest create{
        request.email,          auth::display_name_of(request.email), servers.imap_host, servers.imap_port,
        servers.imap_security,  request.email,                        imap_password,     servers.smtp_host,
        servers.smtp_port,      servers.smtp_security,                request.email,     smtp_password.value_or(imap_password)};
    auto added = co_await account::manager::add_account_internal(state.pool, std::move(create), true);
    if (!added) co_return fail(added.error());
    account_id = added->id;
  } else {
    account_id = *existing;
    if (password_given) {
      auto saved = co_await account::credential::store_password_db(state.pool, account_id, "imap", request.password);
      if (!saved) co_return fail(credential_error("error.account.credential_encrypt_failed", saved.error()));
    }
    if (smtp_password) {
      auto saved = co_await account::credential::store_password_db(state.pool, account_id, "smtp", *smtp_password);
      if (!saved) co_return fail(credential_error("error.account.credential_encrypt_failed", saved.error()));
      logging::info(kTarget, "[account] 재인증 SMTP 자격증명 갱신 id={}", account_id);
    }
  }

  auth::LoginCompletion completion{.account_id = account_id, .log_label = "[account]", .log_suffix = "",
                                   .flow = "login", .new_account = created, .repair_main = !reauth && !created};
  auto finished = co_await auth::finish_login_success(state, std::move(completion));
  if (!finished) co_return fail(finished.error());
  co_return models::login_result(account_id, request.email, "로그인 성공");
}

// A server check of a non-main account, as the AUTH error the web UI shows beside that server's field.
asio::awaitable<std::optional<IpcError>> check_server(const account::models::ServerConfig& server, std::string password,
                                                      std::string server_type) {
  account::models::TestConnectionRequest test{server.host, server.port, server.security, server.username,
                                              std::move(password), server_type};
  auto outcome = co_await account::connection_test::test_connection(std::move(test));
  if (outcome.success) co_return std::nullopt;
  IpcError e{error::ErrorCode::auth, outcome.message, std::nullopt, std::nullopt};
  co_return std::move(e).with_params({{"server_type", server_type}});
}

asio::awaitable<Outcome> reauth_body(CallContext call, Args args) {
  if (auto repeated = repeated_request_key(call, args)) co_return std::unexpected(*repeated);
  auto read = models::read_reauth_request(args.value("request"));
  if (!read) co_return std::unexpected(invalid_arg(args.command(), "request", read.error()));
  const models::ReauthAccountRequest request = std::move(*read);
  const auto& state = *call.state;
  const bool password_given = !request.password.empty();
  std::optional<std::string> smtp_password;
  if (request.smtp_password && !request.smtp_password->empty()) smtp_password = request.smtp_password;
  logging::debug(kTarget, "[IPC reauth_account] account_id={} password_provided={} smtp_password_provided={}",
                 request.account_id, password_given, smtp_password.has_value());

  auto loaded = co_await account::manager::get_account(state.pool, request.account_id);
  if (!loaded) co_return fail(loaded.error());
  const account::models::Account account = std::move(*loaded);
  if (!account.imap) co_return fail(IpcError::validation("error.account.server_config_missing"));

  std::string imap_password = request.password;
  if (!password_given) {
    auto stored = co_await account::credential::get_password_db(state.pool, account.id, "imap");
    if (!stored) co_return fail(credential_error("error.account.credential_decrypt_failed", stored.error()));
    imap_password = std::move(*stored);
  }
  if (account.is_main) {
    auto verified = co_await brimlet::auth::api_client::verify_imap(state.http, account.email, imap_password,
                                                                    account.imap->host, account.imap->port);
    if (!verified) co_return fail(verified.error());
  } else {
    auto refused = co_await check_server(*account.imap, imap_password, "imap");
    if (refused) co_return fail(*refused);
    if (smtp_password && account.smtp) {
      auto smtp_refused = co_await check_server(*account.smtp, *smtp_password, "smtp");
      if (smtp_refused) co_return fail(*smtp_refused);
    }
  }

  if (password_given) {
    auto saved = co_await account::credential::store_password_db(state.pool, account.id, "imap", request.password);
    if (!saved) co_return fail(credential_error("error.account.credential_encrypt_failed", saved.error()));
  }
  if (smtp_password) {
    auto saved = co_await account::credential::store_password_db(state.pool, account.id, "smtp", *smtp_password);
    if (!saved) co_return fail(credential_error("error.account.credential_encrypt_failed", saved.error()));
    logging::info(kTarget, "[account] 재인증 SMTP 자격증명 갱신 account_id={}", account.id);
  }
  platform::emit_scoped_on_handle_with(call.app, "accounts", std::nullopt, nlohmann::json(nullptr));
  co_await account::services::start_account_services(state, account.id);
  auth::spawn_rework_followups(state, account.id, "재인증");
  sync::scheduler::RoundContext ctx{state.pool, account.id, state.app_handle, state.bg_bodies, state.idle_manager};
  rt::spawn_detached(sync::scheduler::run_sync_and_emit("[IPC reauth_account]", std::move(ctx)), "sync after re-authentication");
  logging::info(kTarget, "[account] 재인증 성공 account_id={}", account.id);
  co_return models::login_result(account.id, account.email, "재인증 성공");
}

asio::awaitable<Outcome> logout_body(CallContext call, Args args) {
  logging::debug(kTarget, "[IPC logout] account_id={}", args.string("accountId"));
  (void)call.app.emit_all("auth:logout_started", nlohmann::ordered_json(nullptr));
  auto done = co_await auth::teardown_all_accounts(*call.state);
  platform::emit_scoped_on_handle_with(call.app, "accounts", std::nullopt, nlohmann::json(nullptr));
  if (!done) {
    logging::error(kTarget, "[IPC logout] 전 계정 teardown 실패: {}", done.error().error);
    (void)call.app.emit_all("auth:logout_failed", nlohmann::ordered_json(nullptr));
    co_return fail(done.error().error);
  }
  // The main window and print jobs under way stay.
  close_child_windows(call.app);
  (void)call.app.emit_all("db:settings_changed",
                          nlohmann::ordered_json{{"scope", "*"}, {"key", nullptr}, {"op", "clear"}});
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> current_account_body(CallContext call, Args) {
  logging::trace(kTarget, "[IPC get_current_account]");
  auto main = co_await account::main_resolver::current_main_for_session(call.state->pool);
  if (!main) co_return fail(main.error());
  if (!*main) co_return nlohmann::ordered_json(nullptr);
  auto account = co_await account::manager::get_account(call.state->pool, **main);
  if (!account) co_return fail(account.error());
  nlohmann::ordered_json out;
  to_json(out, *account);
  co_return out;
}

asio::awaitable<Outcome> check_email_body(CallContext call, Args args) {
  const auto email = args.string("email");
  logging::debug(kTarget, "[IPC check_email] email={}", email);
  auto config = co_await brimlet::auth::api_client::app_config_full(call.state->http, email);
  if (!config) co_return fail(config.error());
  co_await save_answer(call.state->pool, email, std::move(config->second), "응답 저장 실패");
  co_return models::to_json(config->first);
}

asio::awaitable<Outcome> oauth_status_body(CallContext call, Args args) {
  const auto id = args.string("accountId");
  logging::debug(kTarget, "[IPC get_oauth_status] account_id={}", id);
  std::string provider;
  {
    auto conn = co_await call.state->pool->acquire();
    if (conn) {
      auto found = db::query_texts(conn->get(), "SELECT provider FROM accounts WHERE id = ?", id);
      if (found && !found->empty()) provider = found->front();
    }
  }
  auto token = co_await brimlet::auth::oauth2::get_oauth_token(call.state->pool, id,
                                                               provider == "gmail" ? "gmail_api" : "quorvane");
  if (!token) co_return fail(token.error());
  co_return nlohmann::ordered_json{{"state", *token ? "complete" : "idle"}, {"message", nullptr}};
}

asio::awaitable<Outcome> revoke_body(CallContext call, Args args) {
  const auto id = args.string("accountId");
  logging::debug(kTarget, "[IPC revoke_oauth_token] account_id={}", id);
  auto revoked = co_await brimlet::auth::oauth2::revoke_oauth_token(call.state->pool, id);
  if (!revoked) co_return fail(revoked.error());
  {
    auto conn = co_await call.state->pool->acquire();
    if (!conn) co_return fail(IpcError::database_with_detail("error.account.update_failed", conn.error().text()));
    auto updated = db::execute(conn->get(), "UPDATE accounts SET auth_type = 'password', updated_at = ? WHERE id = ?",
                               config::rfc3339::now_utc(false), id);
    if (!updated) co_return fail(IpcError::database_with_detail("error.account.update_failed", updated.error().text()));
  }
  platform::emit_scoped_on_handle_with(call.app, "accounts", std::nullopt, nlohmann::json(nullptr));
  logging::info(kTarget, "[auth] OAuth 토큰 해제 account_id={}", id);
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<Outcome> parleva_body(CallContext call, Args args) {
  auth::ParlevaOptions options;
  options.reauth = args.opt_boolean("reauth").value_or(false);
  if (!call.window.empty()) options.window = call.window;
  auto done = co_await auth::start_parleva_login(call.state, call.app, std::move(options));
  if (!done) co_return fail(done.error());
  co_return std::move(*done);
}

asio::awaitable<Outcome> oauth_login_body(CallContext call, Args args) {
  if (auto repeated = repeated_request_key(call, args)) co_return std::unexpected(*repeated);
  auto read = auth::read_start_oauth_login_request(args.value("request"));
  if (!read) co_return std::unexpected(invalid_arg(args.command(), "request", read.error()));
  auto done = co_await auth::start_oauth_login(call.state, call.app, std::move(*read));
  if (!done) co_return fail(done.error());
  co_return std::move(*done);
}

}  // namespace

void register_auth(Registry& registry) {
  registry.add_async("start_oauth_login", {required("request", ArgType::any).with_keys(records::kStartOAuthLogin)}, oauth_login_body, Needs::state);
  registry.add_async("start_parleva_login", {optional("reauth", ArgType::boolean)}, parleva_body, Needs::state);
  registry.add_async("login", {required("request", ArgType::any).with_keys(records::kLogin)}, login_body, Needs::state);
  registry.add_async("reauth_account", {required("request", ArgType::any).with_keys(records::kReauthAccount)}, reauth_body,
                     Needs::state);
  registry.add_async("logout", {required("accountId", ArgType::string)}, logout_body, Needs::state);
  registry.add_async("get_current_account", {}, current_account_body, Needs::state);
  registry.add_async("check_email", {required("email", ArgType::string)}, check_email_body, Needs::state);
  registry.add_async("get_oauth_status", {required("accountId", ArgType::string)}, oauth_status_body, Needs::state);
  registry.add_async("revoke_oauth_token", {required("accountId", ArgType::string)}, revoke_body, Needs::state);
}

}  // namespace brimlet::commands
