#include "auth/workspace_config.h"

#include <set>
#include <vector>

#include "account/main_resolver.h"
#include "auth/rework/http_status.h"
#include "auth/rework/token_provider.h"
#include "json_input/parse_capped.h"
#include "logging/log.h"
#include "platform/http/endpoints.h"
#include "platform/http/transport.h"

namespace brimlet::auth::workspace_config {
namespace {

using Json = nlohmann::json;
using Kind = AppFeaturesError::Kind;
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::workspace_config";
constexpr std::chrono::milliseconds kLimit{10'000};

std::unexpected<AppFeaturesError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(AppFeaturesError{kind, std::move(detail)});
}

// Absent or null: none; a boolean: its value; anything else: the answer is unreadable.
std::expected<std::optional<bool>, std::string> optional_bool(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a boolean");
  return std::optional<bool>{it->get<bool>()};
}

// Duplicate members make the document unreadable; the parser keeps the last one, so they are caught here.
bool has_duplicate_keys(const std::string& body) {
  bool duplicate = false;
  std::vector<std::set<std::string>> open;
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Json::parse_event_t::key && !open.empty()) {
      if (!open.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  [[maybe_unused]] const auto walked = Json::parse(body, check, false);
  return duplicate;
}

}  // namespace

std::string AppFeaturesError::text() const {
  switch (kind) {
    case Kind::AccountNotFound:
      return "app_features.account_not_found";
    case Kind::WorkspaceConfigNotApplied:
      return "app_features.workspace_config_not_applied";
    case Kind::TokenNotFound:
      return "app_features.token_not_found";
    case Kind::Unauthorized:
      return "app_features.unauthorized";
    case Kind::HttpFailed:
      return "app_features.http_failed: " + detail;
    case Kind::ParseFailed:
      return "app_features.parse_failed: " + detail;
    case Kind::Database:
      return "app_features.database: " + detail;
  }
  return "app_features.database: " + detail;
}

error::IpcError AppFeaturesError::ipc_error(std::string_view area) const {
  const auto key = [area](std::string_view what) { return "error." + std::string(area) + "." + std::string(what); };
  switch (kind) {
    case Kind::AccountNotFound: return error::IpcError::not_found(key("account_not_found"));
    case Kind::WorkspaceConfigNotApplied: return error::IpcError::not_found(key("workspace_config_not_found"));
    case Kind::TokenNotFound:
    case Kind::Unauthorized: return error::IpcError::auth(key("not_signed_in"));
    case Kind::HttpFailed: return error::IpcError::network(key("workspace_config_unavailable"));
    case Kind::ParseFailed: return error::IpcError::network(key("workspace_config_unreadable"));
    case Kind::Database: break;
  }
  return error::IpcError::internal(key("workspace_config_failed"));
}

std::expected<WorkspaceConfigPayload, std::string> parse_workspace_response(const std::string& body) {
  Json doc;
  try {
    doc = json_input::parse_capped(body);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (has_duplicate_keys(body)) return std::unexpected("duplicate field");
  if (!doc.is_object()) return std::unexpected("expected an object");
  auto code = doc.find("code");
  if (code == doc.end()) return std::unexpected("missing field `code`");
  if (!code->is_number_integer()) return std::unexpected("invalid type for `code`, expected an integer");
  auto data = doc.find("data");
  if (data == doc.end()) return std::unexpected("missing field `data`");
  if (!data->is_object()) return std::unexpected("invalid type for `data`, expected an object");
  auto config = data->find("config");
  if (config == data->end()) return std::unexpected("missing field `config`");
  if (!config->is_object()) return std::unexpected("invalid type for `config`, expected an object");

  WorkspaceConfigPayload out;
  for (auto [key, slot] : {std::pair{"enable_brimlet", &out.enable_brimlet},
                           std::pair{"enable_org_chart", &out.enable_org_chart},
                           std::pair{"shared_contacts", &out.shared_contacts}}) {
    auto value = optional_bool(*config, key);
    if (!value) return std::unexpected(value.error());
    *slot = *value;
  }
  if (auto d = config->find("dustveil"); d != config->end() && !d->is_null()) {
    if (!d->is_object()) return std::unexpected("invalid type for `dustveil`, expected an object");
    auto spam = optional_bool(*d, "spam_folder");
    if (!spam) return std::unexpected(spam.error());
    out.dustveil_present = true;
    out.dustveil_spam_folder = *spam;
  }
  if (auto c = config->find("crm_contacts"); c != config->end() && !c->is_null()) {
    if (!c->is_object()) return std::unexpected("invalid type for `crm_contacts`, expected an object");
    auto editable = optional_bool(*c, "editable_by_user");
    if (!editable) return std::unexpected(editable.error());
    out.crm_editable_by_user = *editable;
  }
  return out;
}

nlohmann::ordered_json app_features_answer(const WorkspaceConfigPayload& p) {
  nlohmann::ordered_json pages;
  pages["email"] = true;
  pages["contacts"] = true;
  pages["calendar"] = true;
  pages["todo"] = true;
  nlohmann::ordered_json out;
  out["can_use_email"] = p.enable_brimlet.value_or(false);
  out["pages"] = std::move(pages);
  out["enable_orgchart"] = p.enable_org_chart.value_or(false);
  out["shared_contacts"] = p.shared_contacts.value_or(false);
  out["dustveil"] = p.dustveil_present && p.dustveil_spam_folder.value_or(false);
  return out;
}

asio::awaitable<std::expected<std::string, AppFeaturesError>> fetch_workspace_id(db::pool::PoolHandle pool,
                                                                                std::string account_id) {
  std::string email;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return fail(Kind::Database, conn.error().text());
    auto rows = db::query_texts(conn->get(), "SELECT email FROM accounts WHERE id = ?", account_id);
    if (!rows) co_return fail(Kind::Database, rows.error().text());
    if (rows->empty()) co_return fail(Kind::AccountNotFound);
    email = rows->front();
  }
  auto as_database = [](const error::IpcError& e) {
    return fail(Kind::Database, "[" + std::string(error::code_text(e.code)) + "] " + e.message);
  };
  auto own = co_await account::main_resolver::has_own_server_identity(pool, account_id);
  if (!own) co_return as_database(own.error());
  std::string governing = email;
  if (!*own) {
    auto resolved = co_await account::main_resolver::resolve_app_config_email(pool, account_id, email);
    if (!resolved) co_return as_database(resolved.error());
    governing = std::move(*resolved);
  }
  auto conn = co_await pool->acquire();
  if (!conn) co_return fail(Kind::Database, conn.error().text());
  auto stmt = conn->get().prepare("SELECT workspace_id FROM app_configs WHERE email = ? AND is_applied = 1 LIMIT 1");
  if (!stmt) co_return fail(Kind::Database, stmt.error().text());
  stmt->bind_all(governing);
  auto row = stmt->step();
  if (!row) co_return fail(Kind::Database, row.error().text());
  if (!*row || stmt->is_null(0)) co_return fail(Kind::WorkspaceConfigNotApplied);
  co_return std::to_string(stmt->column_int(0));
}

asio::awaitable<std::expected<std::string, AppFeaturesError>> fetch_access_token(db::pool::PoolHandle pool,
                                                                                std::string account_id) {
  auto token = co_await rework::token_provider::get_rework_access_token_signaled(std::move(pool), account_id);
  if (!token) {
    logging::warn(kTarget, "[app-features] rework 토큰 조회 실패: account_id={} code={} message={}", account_id,
                  error::code_text(token.error().code), token.error().message);
    co_return fail(Kind::TokenNotFound);
  }
  co_return std::move(*token);
}

asio::awaitable<std::expected<WorkspaceConfigPayload, AppFeaturesError>> fetch_workspace_payload(
    std::string workspace_id, std::string access_token) {
  const std::string url = platform::http::backend_endpoints().api_base + "/provisioning/workspace";
  logging::debug(kTarget, "WorkspaceConfig API 호출: workspace_id={}", workspace_id);
  // A client of its own for this one request, never without its time limit.
  auto transport = platform::http::HttpTransport::create(
      platform::http::settings_from_environment(std::chrono::milliseconds(5000), kLimit));
  if (!transport) {
    logging::error(kTarget, "WorkspaceConfig HTTP 클라이언트 생성 실패: {}", transport.error());
    co_return fail(Kind::HttpFailed, transport.error());
  }
  Json body = Json::object();
  body["workspace_id"] = workspace_id;
  platform::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "JWT " + access_token}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.timeout = kLimit;
  auto answer = co_await (*transport)->send(std::move(request));
  if (!answer) {
    logging::error(kTarget, "WorkspaceConfig HTTP 요청 실패: {}", answer.error().text);
    co_return fail(Kind::HttpFailed, answer.error().text);
  }
  const int status = answer->status();
  if (status == 401) {
    logging::error(kTarget, "WorkspaceConfig API 401 Unauthorized: workspace_id={}", workspace_id);
    co_return fail(Kind::Unauthorized);
  }
  if (status < 200 || status > 299) {
    auto discarded = co_await answer->read_sample(0);
    (void)discarded;
    logging::error(kTarget, "WorkspaceConfig HTTP 오류: status={}", status);
    co_return fail(Kind::HttpFailed, "HTTP " + rework::status_with_reason(status));
  }
  auto text = co_await answer->read_all(platform::http::kConfigAnswerLimit);
  if (!text) {
    logging::error(kTarget, "WorkspaceConfig 응답 읽기 실패: {}", text.error().text);
    co_return fail(Kind::HttpFailed, text.error().text);
  }
  auto parsed = parse_workspace_response(*text);
  if (!parsed) {
    logging::error(kTarget, "WorkspaceConfig 응답 파싱 실패: {}", parsed.error());
    co_return fail(Kind::ParseFailed, parsed.error());
  }
  co_return std::move(*parsed);
}

asio::awaitable<std::expected<nlohmann::ordered_json, AppFeaturesError>> get_app_features(db::pool::PoolHandle pool,
                                                                                         std::string account_id) {
  auto workspace = co_await fetch_workspace_id(pool, account_id);
  if (!workspace) co_return std::unexpected(workspace.error());
  auto token = co_await fetch_access_token(pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  auto payload = co_await fetch_workspace_payload(std::move(*workspace), std::move(*token));
  if (!payload) co_return std::unexpected(payload.error());
  co_return app_features_answer(*payload);
}

}  // namespace brimlet::auth::workspace_config
