#include "appconfig/storage.h"

#include "account/ids.h"
#include "config/rfc3339.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "logging/redact.h"

namespace brimlet::appconfig::storage {
namespace {

using error::IpcError;
using Json = nlohmann::json;
constexpr std::string_view kTarget = "brimlet_desktop_lib::appconfig::storage";
constexpr std::string_view kColumns =
    "id, email, appconfig_id, workspace_id, is_applied, raw_json, app_authentication_method, "
    "app_email_service_provider, app_service_hosts, app_service_port, app_enterprise_server_addr, user_signature, "
    "fetched_at";

IpcError plain(const db::DbError& e) { return IpcError{error::ErrorCode::database, e.text(), {}, {}}; }

std::optional<std::int64_t> signed_int(const Json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  return json_input::signed_64(*it);
}

std::optional<std::string> text(const Json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

void bind_optional_int(db::Statement& stmt, int index, const std::optional<std::int64_t>& v) {
  if (v) {
    stmt.bind(index, *v);
  } else {
    stmt.bind(index, db::Null{});
  }
}

models::AppConfig read_row(const db::Statement& s) {
  models::AppConfig c;
  c.id = s.column_text(0);
  c.email = s.column_text(1);
  c.appconfig_id = s.column_int(2);
  c.workspace_id = s.column_optional_int(3);
  c.is_applied = s.column_int(4) != 0;
  c.raw = json_input::parse_or_discarded(s.column_text(5));
  if (c.raw.is_discarded()) c.raw = nullptr;
  c.app_authentication_method = s.column_optional_text(6);
  c.app_email_service_provider = s.column_optional_text(7);
  c.app_service_hosts = s.column_optional_text(8);
  c.app_service_port = s.column_optional_int(9);
  c.app_enterprise_server_addr = s.column_optional_text(10);
  c.user_signature = s.column_optional_text(11);
  c.fetched_at = s.column_text(12);
  return c;
}

Result<void> upsert_one(db::Connection& conn, const std::string& email, Json entry) {
  auto appconfig_id = signed_int(entry, "appconfig_id");
  if (!appconfig_id) return std::unexpected(IpcError::validation("error.appconfig.missing_id"));
  const auto workspace_id = signed_int(entry, "workspace_id");
  const auto port = signed_int(entry, "AppServicePort");
  const auto method = text(entry, "AppAuthenticationMethod");
  const auto provider = text(entry, "AppEmailServiceProvider");
  const auto hosts = text(entry, "AppServiceHosts");
  const auto enterprise = text(entry, "AppEnterpriseServerAddr");
  const auto signature = text(entry, "UserSignature");
  const std::string fetched_at = config::rfc3339::now_utc();

  auto found = conn.prepare("SELECT id, raw_json FROM app_configs WHERE email = ? AND appconfig_id = ?");
  if (!found) return std::unexpected(plain(found.error()));
  found->bind_all(email, *appconfig_id);
  auto row = found->step();
  if (!row) return std::unexpected(plain(row.error()));

  if (!*row) {
    auto insert = conn.prepare(
        "INSERT INTO app_configs (id, email, appconfig_id, workspace_id, is_applied, raw_json, "
        "app_authentication_method, app_email_service_provider, app_service_hosts, app_service_port, "
        "app_enterprise_server_addr, user_signature, fetched_at) VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return std::unexpected(plain(insert.error()));
    insert->bind(1, account::new_uuid_v4()).bind(2, email).bind(3, *appconfig_id);
    bind_optional_int(*insert, 4, workspace_id);
    insert->bind(5, entry.dump()).bind(6, method).bind(7, provider).bind(8, hosts);
    bind_optional_int(*insert, 9, port);
    insert->bind(10, enterprise).bind(11, signature).bind(12, fetched_at);
    auto done = insert->run();
    if (!done) return std::unexpected(plain(done.error()));
    return {};
  }

  const std::string row_id = found->column_text(0);
  const Json stored = json_input::parse_or_discarded(found->column_text(1));
  if (!stored.is_discarded() && entry.is_object()) {
    std::vector<std::string> kept;
    for (const char* key : {"AppCalDAVConfiguration", "AppCardDAVConfiguration"}) {
      if (!has_dav_server_address(entry, key) && has_dav_server_address(stored, key)) {
        entry[key] = stored[key];
        kept.emplace_back(key);
      }
    }
    if (!kept.empty()) {
      std::string names;
      for (const auto& k : kept) names += (names.empty() ? "" : ",") + k;
      logging::warn(kTarget, "[appconfig] 새 응답에 DAV ServerAddress 없음 — 저장된 값 유지: keys=[{}] appconfig_id={} email={}",
                    names, *appconfig_id, logging::mask_email(email));
    }
  }
  auto update = conn.prepare(
      "UPDATE app_configs SET workspace_id = ?, raw_json = ?, app_authentication_method = ?, "
      "app_email_service_provider = ?, app_service_hosts = ?, app_service_port = ?, app_enterprise_server_addr = ?, "
      "user_signature = ?, fetched_at = ? WHERE id = ?");
  if (!update) return std::unexpected(plain(update.error()));
  bind_optional_int(*update, 1, workspace_id);
  update->bind(2, entry.dump()).bind(3, method).bind(4, provider).bind(5, hosts);
  bind_optional_int(*update, 6, port);
  update->bind(7, enterprise).bind(8, signature).bind(9, fetched_at).bind(10, row_id);
  auto done = update->run();
  if (!done) return std::unexpected(plain(done.error()));
  return {};
}

}  // namespace

const Json* entry_list(const Json& document) {
  const Json* holder = &document;
  if (document.is_object()) {
    if (auto data = document.find("data"); data != document.end()) holder = &*data;
  }
  if (!holder->is_object()) return nullptr;
  auto list = holder->find("appconfig");
  if (list == holder->end() || !list->is_array() || list->empty()) return nullptr;
  return &*list;
}

asio::awaitable<Result<bool>> save_response_guarded(SaveGuard guard, db::pool::PoolHandle pool, std::string email,
                                                    Json document) {
  logging::debug(kTarget, "[appconfig] 저장 시작: email={}", email);
  const Json* entries = entry_list(document);
  if (!entries) {
    logging::warn(kTarget, "[appconfig] 응답에 appconfig 배열이 없거나 비어 있음 — 저장 생략: email={}", email);
    co_return false;
  }
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(plain(tx.error()));
  auto& conn = tx->conn();

  db::DbResult<bool> admitted = true;
  if (auto* sub = std::get_if<SubAccount>(&guard)) {
    admitted = db::query_bool(conn, "SELECT EXISTS (SELECT 1 FROM accounts WHERE id = ? AND email = ? COLLATE NOCASE)",
                              sub->account_id, email);
  } else if (std::holds_alternative<KnownOrFirstAccount>(guard)) {
    admitted = db::query_bool(conn,
                              "SELECT NOT EXISTS (SELECT 1 FROM accounts WHERE is_main = 1) OR EXISTS (SELECT 1 FROM "
                              "accounts WHERE email = ? COLLATE NOCASE)",
                              email);
  }
  if (!admitted) co_return std::unexpected(plain(admitted.error()));
  if (!*admitted) {
    logging::info(kTarget, "[appconfig] 저장 조건 불충족(계정 없음 또는 서브 계정 사전 확인) — 저장 생략: email={}", email);
    co_return false;
  }

  auto applied = db::query_int(conn, "SELECT appconfig_id FROM app_configs WHERE email = ? AND is_applied = 1 LIMIT 1",
                               email);
  if (!applied) co_return std::unexpected(plain(applied.error()));
  bool kept = false;
  for (const auto& entry : *entries) {
    auto done = upsert_one(conn, email, entry);
    if (!done) co_return std::unexpected(done.error());
    if (*applied && signed_int(entry, "appconfig_id") == *applied) kept = true;
  }
  const std::int64_t chosen = kept ? **applied : *signed_int(entries->front(), "appconfig_id");
  auto switched = apply_in(conn, email, chosen);
  if (!switched) co_return std::unexpected(plain(switched.error()));
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(plain(committed.error()));
  logging::info(kTarget, "[appconfig] {}개 항목 upsert: email={}", entries->size(), email);
  logging::info(kTarget, "[appconfig] 적용 전환: appconfig_id={} kept={} email={}", chosen, kept, email);
  co_return true;
}

asio::awaitable<Result<bool>> save_response(db::pool::PoolHandle pool, std::string email, Json document) {
  return save_response_guarded(Unguarded{}, std::move(pool), std::move(email), std::move(document));
}

db::DbResult<void> apply_in(db::Connection& conn, const std::string& email, std::int64_t appconfig_id) {
  auto cleared = db::execute(conn, "UPDATE app_configs SET is_applied = 0 WHERE email = ?", email);
  if (!cleared) return std::unexpected(cleared.error());
  auto set = db::execute(conn, "UPDATE app_configs SET is_applied = 1 WHERE email = ? AND appconfig_id = ?", email,
                         appconfig_id);
  if (!set) return std::unexpected(set.error());
  return {};
}

asio::awaitable<Result<void>> set_applied(db::pool::PoolHandle pool, std::string email, std::int64_t appconfig_id) {
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(plain(conn.error()));
    auto exists = db::query_bool(conn->get(), "SELECT EXISTS (SELECT 1 FROM app_configs WHERE email = ? AND appconfig_id = ?)",
                                 email, appconfig_id);
    if (!exists) co_return std::unexpected(plain(exists.error()));
    if (!*exists) co_return std::unexpected(IpcError::not_found("error.appconfig.not_found"));
  }
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(plain(tx.error()));
  auto switched = apply_in(tx->conn(), email, appconfig_id);
  if (!switched) co_return std::unexpected(plain(switched.error()));
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(plain(committed.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<models::AppConfig>>> get_applied(db::pool::PoolHandle pool, std::string email) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(plain(conn.error()));
  auto stmt = conn->get().prepare("SELECT " + std::string(kColumns) +
                                  " FROM app_configs WHERE email = ? AND is_applied = 1 LIMIT 1");
  if (!stmt) co_return std::unexpected(plain(stmt.error()));
  stmt->bind_all(email);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(plain(row.error()));
  if (!*row) co_return std::optional<models::AppConfig>{};
  co_return std::optional<models::AppConfig>{read_row(*stmt)};
}

asio::awaitable<Result<std::vector<models::AppConfig>>> list_for(db::pool::PoolHandle pool, std::string email) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(plain(conn.error()));
  auto stmt = conn->get().prepare("SELECT " + std::string(kColumns) +
                                  " FROM app_configs WHERE email = ? ORDER BY is_applied DESC, appconfig_id ASC");
  if (!stmt) co_return std::unexpected(plain(stmt.error()));
  stmt->bind_all(email);
  std::vector<models::AppConfig> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(plain(row.error()));
    if (!*row) break;
    out.push_back(read_row(*stmt));
  }
  co_return out;
}

bool has_dav_server_address(const Json& entry, std::string_view member) {
  if (!entry.is_object()) return false;
  auto it = entry.find(member);
  if (it == entry.end() || !it->is_object()) return false;
  auto address = it->find("ServerAddress");
  return address != it->end() && address->is_string() && !trim(address->get_ref<const std::string&>()).empty();
}

std::optional<std::string> enterprise_server_addr(const Json& document) {
  const Json* entries = entry_list(document);
  if (!entries || !entries->front().is_object()) return std::nullopt;
  auto value = text(entries->front(), "AppEnterpriseServerAddr");
  if (!value) return std::nullopt;
  auto trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace brimlet::appconfig::storage
