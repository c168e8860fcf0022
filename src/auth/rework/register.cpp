#include "auth/rework/register.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "account/credential.h"
#include "account/ids.h"
#include "appconfig/storage.h"
#include "auth/biz_runtime.h"
#include "auth/rework/crypto.h"
#include "auth/rework/own_identity.h"
#include "auth/rework/refresh.h"
#include "auth/rework/register_wire.h"
#include "auth/rework/seams.h"
#include "auth/rework/token_provider.h"
#include "config/rfc3339.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"
#include "platform/machine_id.h"
#include "rt/mutex.h"
#include "rt/task.h"
#include "settings/repo.h"

namespace brimlet::auth::rework::register_account {
namespace {

using error::IpcError;
using Json = nlohmann::json;
namespace mr = account::main_resolver;
namespace wire = register_wire;
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::rework::register";

IpcError plain(const db::DbError& e) { return IpcError{error::ErrorCode::database, e.text(), {}, {}}; }

// One registration per account at a time; the locks of accounts with no registration waiting are dropped.
class AccountLocks {
 public:
  std::shared_ptr<rt::Mutex> get(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.use_count() == 1 && it->first != account_id ? locks_.erase(it) : std::next(it);
    }
    auto& slot = locks_[account_id];
    if (!slot) slot = std::make_shared<rt::Mutex>();
    return slot;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<rt::Mutex>> locks_;
};

AccountLocks& account_locks() {
  static AccountLocks instance;
  return instance;
}

struct AccountRow {
  std::string email;
  std::string auth_type;
  std::string provider;
};

struct IdentityFields {
  std::string config_email;
  std::optional<std::string> connection_digest;
  std::optional<std::string> primary_email;
  bool first = true;
};

asio::awaitable<std::expected<AccountRow, IpcError>> read_account(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(plain(conn.error()));
  auto stmt = conn->get().prepare("SELECT email, auth_type, provider FROM accounts WHERE id = ?");
  if (!stmt) co_return std::unexpected(plain(stmt.error()));
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(plain(row.error()));
  if (!*row) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
  co_return AccountRow{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
}

asio::awaitable<std::expected<IdentityFields, IpcError>> resolve_register_identity_fields(db::pool::PoolHandle pool,
                                                                                         std::string account_id,
                                                                                         std::string email,
                                                                                         RegisterMode mode) {
  IdentityFields fields;
  if (mode == RegisterMode::OwnSub) {
    fields.config_email = email;
    auto own = co_await mr::has_own_server_identity(pool, account_id);
    if (!own) co_return std::unexpected(own.error());
    if (*own) {
      auto digest = co_await resolve_connection_digest_of(pool, account_id);
      if (!digest) co_return std::unexpected(digest.error());
      fields.connection_digest = std::move(*digest);
    }
    co_return fields;
  }
  auto config_email = co_await mr::resolve_app_config_email(pool, account_id, email);
  if (!config_email) co_return std::unexpected(config_email.error());
  fields.config_email = std::move(*config_email);
  auto main = co_await mr::current_main_id_email(pool);
  if (!main) co_return std::unexpected(main.error());
  if (!*main) co_return fields;
  auto digest = co_await resolve_connection_digest_of(pool, (*main)->id);
  if (!digest) co_return std::unexpected(digest.error());
  fields.connection_digest = std::move(*digest);
  const bool is_main = (*main)->id == account_id;
  if (!fields.connection_digest && !is_main) fields.primary_email = (*main)->email;
  fields.first = is_main;
  co_return fields;
}

asio::awaitable<std::expected<appconfig::models::AppConfig, IpcError>> load_register_app_config(
    db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client, std::string account_id,
    std::string email, std::string config_email, RegisterMode mode) {
  auto applied = co_await appconfig::storage::get_applied(pool, config_email);
  if (!applied) co_return std::unexpected(applied.error());
  if (*applied) co_return std::move(**applied);
  if (mode != RegisterMode::OwnSub) co_return std::unexpected(IpcError::not_found("error.rework.app_config_not_applied"));
  co_await seams::sub_appconfig()->ensure_sub_appconfig_core(pool, client, account_id, email, biz_runtime::app_handle());
  auto again = co_await appconfig::storage::get_applied(pool, config_email);
  if (!again) co_return std::unexpected(again.error());
  if (*again) co_return std::move(**again);
  logging::warn(kTarget, "[rework-register] quorvane 서브 자기 appconfig 없음: account_id={} email={}", account_id, email);
  co_return std::unexpected(IpcError::not_found_with_detail("error.rework.app_config_not_applied",
                                                            "quorvane 서브 자기 appconfig 없음 email=" + email));
}

asio::awaitable<std::expected<std::string, IpcError>> build_payload(db::pool::PoolHandle pool, std::string account_id,
                                                                   AccountRow account, IdentityFields fields,
                                                                   appconfig::models::AppConfig config,
                                                                   RegisterMode mode) {
  wire::RegisterPayload payload;
  payload.email = account.email;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(plain(conn.error()));
    auto hosts = db::query_texts(conn->get(),
                                 "SELECT host FROM server_configs WHERE account_id = ? AND server_type = 'imap'",
                                 account_id);
    if (!hosts) co_return std::unexpected(plain(hosts.error()));
    payload.ews_uri = hosts->empty() ? std::string() : hosts->front();
  }
  if (account.auth_type == "password") {
    auto password = co_await account::credential::get_password_db(pool, account_id, "imap");
    if (password) payload.password = std::move(*password);
  }
  payload.device_uuid = platform::machine_id().value_or("brimlet-desktop");
  auto kind = wire::credential_kind(account.auth_type, account.provider, config.app_email_service_provider);
  payload.auth_type = kind.auth_type;
  payload.provider = kind.provider;
  payload.protocol = kind.protocol;
  payload.workspace_id = config.workspace_id;
  payload.app_config_id = config.appconfig_id;
  payload.connection_digest = fields.connection_digest;
  payload.primary_email = fields.primary_email;
  auto suite = co_await seams::token_store()->access_token(pool, account_id, "quorvane");
  if (!suite) {
    logging::warn(kTarget, "[rework-register] quorvane 토큰 조회 실패 — quorvaneAccessToken 없이 진행: account_id={} error={}",
                  account_id, suite.error().message);
  } else if (*suite && !(*suite)->empty()) {
    payload.quorvane_access_token = std::move(**suite);
  }
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : std::string("None"); };
  logging::info(kTarget,
                "[rework-register] payload 요약: mode={} authType={} provider={} protocol={} workspaceId={} "
                "appConfigId={} configEmail={} first={} connectionDigest={} primaryEmail={} quorvaneAccessToken={}",
                mr::register_mode_name(mode), payload.auth_type, payload.provider, payload.protocol,
                opt(payload.workspace_id), opt(payload.app_config_id), fields.config_email, fields.first,
                payload.connection_digest.has_value(), payload.primary_email.has_value(),
                payload.quorvane_access_token.has_value());
  try {
    co_return wire::to_json(payload).dump();
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(IpcError::internal_with_detail("error.rework.payload_serialize", e.what()));
  }
}

asio::awaitable<std::expected<wire::RegisterAnswer, IpcError>> send_register_with_main_retry(
    db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client, std::string account_id,
    RegisterMode mode, std::optional<std::string> main_id, std::string url, crypto::Envelope envelope) {
  std::optional<std::string> token;
  if (mode == RegisterMode::AttachToMain) {
    if (!main_id) {
      logging::error(kTarget, "[rework-register] main 계정 없음: account_id={}", account_id);
      co_return std::unexpected(IpcError::network_with_detail("error.rework.register_failed", "main 계정 없음"));
    }
    auto main_token = co_await token_provider::get_rework_access_token(pool, *main_id);
    if (!main_token) {
      logging::warn(kTarget, "[rework-register] main 토큰 조회 실패 — 서브 등록 중단: account_id={} main_id={} error={}",
                    account_id, *main_id, main_token.error().message);
      co_return std::unexpected(main_token.error());
    }
    token = std::move(*main_token);
  }
  logging::info(kTarget, "[rework-register] main 토큰 첨부={}: account_id={}", token.has_value(), account_id);
  const std::string label =
      "account_id=" + account_id + " main_id=" + (mode == RegisterMode::AttachToMain ? *main_id : std::string("-"));
  auto answer = co_await wire::send_register(client, url, envelope, token, label);
  if (!answer || !token || answer->status != 401) co_return answer;

  logging::warn(kTarget, "[rework-register] main 토큰 401 — 1회 갱신 후 재시도: {}", label);
  auto refreshed = co_await refresh::refresh_rework_token_with_optional_handle(client, refresh::graphql_url(), pool,
                                                                              *main_id, biz_runtime::app_handle());
  if (!refreshed) {
    logging::warn(kTarget, "[rework-register] main 토큰 갱신 실패 — 서브 등록 보류: {} error={}", label,
                  refreshed.error().message);
    co_return std::unexpected(IpcError::network_with_detail("error.rework.register_failed",
                                                            "main ZEPH 토큰 갱신 실패: " + refreshed.error().message));
  }
  auto fresh = co_await token_provider::read_rework_access_token(pool, *main_id);
  if (!fresh) {
    logging::warn(kTarget, "[rework-register] main 토큰 갱신 실패 — 서브 등록 보류: {} error={}", label,
                  fresh.error().message);
    co_return std::unexpected(IpcError::network_with_detail("error.rework.register_failed",
                                                            "main ZEPH 토큰 갱신 실패: " + fresh.error().message));
  }
  auto second = co_await wire::send_register(client, url, envelope, std::move(*fresh), label);
  if (second && second->status == 401) {
    logging::warn(kTarget, "[rework-register] 갱신된 main 토큰도 거절됨: {}", label);
    co_return std::unexpected(IpcError::network_with_detail("error.rework.register_failed", "HTTP 401 (main ZEPH 토큰 거절)"));
  }
  co_return second;
}

asio::awaitable<std::expected<void, IpcError>> persist_register_success(db::pool::PoolHandle pool,
                                                                        std::string account_id,
                                                                        RegisterOutcome outcome) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(plain(tx.error()));
  auto& conn = tx->conn();
  const std::string now = config::rfc3339::now_utc();
  const std::string scope = "account:" + account_id;
  // A re-registration whose answer carries no refresh token keeps the stored one: storing the empty text over it
  // would leave a pair that can never be renewed.
  auto tokens = db::execute(
      conn,
      "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, refresh_token, token_type, scope, "
      "expires_at, created_at, updated_at) VALUES (?, ?, 'rework', 'brimlet', ?, ?, 'JWT', NULL, '', ?, ?) "
      "ON CONFLICT(account_id, service) DO UPDATE SET access_token = excluded.access_token, "
      "refresh_token = CASE WHEN ? THEN oauth_tokens.refresh_token ELSE excluded.refresh_token END, "
      "token_type = 'JWT', provider = 'brimlet', expires_at = '', updated_at = excluded.updated_at",
      account::new_uuid_v4(), account_id, outcome.access_sealed, outcome.refresh_sealed, now, now,
      outcome.refresh_absent);
  if (!tokens) co_return std::unexpected(plain(tokens.error()));
  if (outcome.connection_digest) {
    auto digest = db::execute(conn,
                              "INSERT INTO settings (scope, key, value, dirty, deleted) VALUES (?, 'connection_digest', "
                              "?, 0, 0) ON CONFLICT(scope, key) DO UPDATE SET value = excluded.value, dirty = 0, "
                              "deleted = 0",
                              scope, Json(*outcome.connection_digest).dump());
    if (!digest) co_return std::unexpected(plain(digest.error()));
  }
  const std::string identity = outcome.mode == RegisterMode::AttachToMain ? "main" : "self";
  auto stored_identity = db::execute(conn,
                                     "INSERT INTO settings (scope, key, value, dirty, deleted) VALUES (?, ?, ?, 0, 0) "
                                     "ON CONFLICT(scope, key) DO UPDATE SET value = excluded.value, dirty = 0, "
                                     "deleted = 0, updated_at = datetime('now')",
                                     scope, "registerIdentity", Json(identity).dump());
  if (!stored_identity) co_return std::unexpected(plain(stored_identity.error()));
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(plain(committed.error()));
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<std::expected<bool, IpcError>> register_unlocked(db::pool::PoolHandle pool,
                                                                  std::shared_ptr<platform::http::ZephHttpClient> client,
                                                                  std::string account_id) {
  Json pending = Json::object();
  pending["state"] = "pending";
  co_await write_register_status(pool, account_id, std::move(pending));
  auto outcome = co_await register_account_inner(pool, client, account_id);
  std::expected<void, IpcError> stored;
  if (!outcome) {
    stored = std::unexpected(outcome.error());
  } else {
    auto persisted = co_await persist_register_success(pool, account_id, *outcome);
    stored = std::move(persisted);
    if (!stored) {
      logging::warn(kTarget, "[rework-register] 성공 응답 저장 실패 — 토큰·digest·신원 롤백: account_id={} error={}",
                    account_id, stored.error());
    }
  }
  if (!stored) {
    Json failed = Json::object();
    failed["retryable"] = true;
    failed["state"] = "failed";
    co_await write_register_status(pool, account_id, std::move(failed));
    co_return std::unexpected(stored.error());
  }
  logging::info(kTarget, "[rework-register] 등록 완료: account_id={} mode={}", account_id,
                mr::register_mode_name(outcome->mode));
  Json ok = Json::object();
  ok["state"] = "ok";
  co_await write_register_status(pool, account_id, std::move(ok));
  const bool own_sub = outcome->mode == RegisterMode::OwnSub;
  if (own_sub) {
    if (auto app = biz_runtime::app_handle()) {
      rt::spawn_detached(own_identity::on_identity_became_self(*app, pool, client, account_id), "own-identity follow-up");
    } else {
      logging::debug(kTarget, "[own-identity] 앱 핸들 없음 — 후속 작업 생략: account_id={}", account_id);
    }
  }
  co_return own_sub;
}

}  // namespace

asio::awaitable<std::expected<RegisterOutcome, IpcError>> register_account_inner(
    db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client, std::string account_id) {
  auto account = co_await read_account(pool, account_id);
  if (!account) co_return std::unexpected(account.error());

  std::string provider;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    auto rows = db::query_texts(conn->get(), "SELECT provider FROM accounts WHERE id = ?", account_id);
    if (!rows) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", rows.error().text()));
    if (rows->empty()) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
    provider = rows->front();
  }
  auto mode = co_await mr::register_identity_mode(pool, account_id, provider);
  if (!mode) co_return std::unexpected(mode.error());
  std::optional<std::string> main_id;
  if (*mode == RegisterMode::AttachToMain) {
    auto main = co_await mr::current_main(pool);
    if (!main) co_return std::unexpected(main.error());
    main_id = *main;
  }

  auto fields = co_await resolve_register_identity_fields(pool, account_id, account->email, *mode);
  if (!fields) co_return std::unexpected(fields.error());
  auto config = co_await load_register_app_config(pool, client, account_id, account->email, fields->config_email, *mode);
  if (!config) co_return std::unexpected(config.error());
  auto payload = co_await build_payload(pool, account_id, *account, *fields, std::move(*config), *mode);
  if (!payload) co_return std::unexpected(payload.error());

  auto key = co_await wire::fetch_public_key(client);
  if (!key) co_return std::unexpected(key.error());
  auto envelope = crypto::encrypt_envelope(*payload, key->public_key);
  if (!envelope) co_return std::unexpected(envelope.error());
  const std::string url = wire::register_url(platform::http::backend_endpoints().api_base, key->version);

  auto answer = co_await send_register_with_main_retry(pool, client, account_id, *mode, main_id, url, std::move(*envelope));
  if (!answer) co_return std::unexpected(answer.error());
  auto tokens = wire::read_register_answer(*answer);
  if (!tokens) co_return std::unexpected(tokens.error());

  auto access = account::credential::encrypt(tokens->access_token);
  auto refresh = account::credential::encrypt(tokens->refresh_token.value_or(""));
  if (!access || !refresh) {
    const auto& e = !access ? access.error() : refresh.error();
    co_return std::unexpected(IpcError::auth_with_detail("error.account.credential_encrypt_failed", e.display()));
  }
  logging::info(kTarget, "[rework-register] 응답 성공: account_id={} mode={}", account_id, mr::register_mode_name(*mode));
  co_return RegisterOutcome{std::move(*access), std::move(*refresh), !tokens->refresh_token.has_value(),
                            std::move(tokens->connection_digest), *mode};
}

asio::awaitable<std::expected<bool, IpcError>> register_account_internal(
    db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client, std::string account_id) {
  auto lock = account_locks().get(account_id);
  auto guard = co_await lock->lock();
  auto result = co_await register_unlocked(std::move(pool), std::move(client), account_id);
  co_return result;
}

asio::awaitable<void> write_register_status(db::pool::PoolHandle pool, std::string account_id, Json value) {
  settings::SettingsRepo repo(pool);
  const std::string text = value.dump();
  auto written = co_await repo.set("account:" + account_id, "registerStatus", std::move(value));
  if (!written) {
    logging::warn(kTarget, "[rework-register] 등록 상태 기록 실패: account_id={} value={} error={}", account_id, text,
                  written.error());
  }
}

asio::awaitable<std::expected<std::optional<std::string>, IpcError>> resolve_connection_digest_of(
    db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(plain(conn.error()));
  auto rows = db::query_texts(conn->get(), "SELECT value FROM settings WHERE scope = ? AND key = 'connection_digest'",
                              "account:" + account_id);
  if (!rows) co_return std::unexpected(plain(rows.error()));
  if (rows->empty()) co_return std::optional<std::string>{};
  auto parsed = json_input::parse_or_discarded(rows->front());
  if (!parsed.is_string()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{parsed.get<std::string>()};
}

}  // namespace brimlet::auth::rework::register_account
