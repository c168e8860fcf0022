#include "account/main_resolver.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::account::main_resolver {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::main_resolver";

error::IpcError query_failed(const db::DbError& e) {
  return error::IpcError::database_with_detail("error.database.query_failed", e.text());
}

asio::awaitable<Result<std::optional<std::string>>> first_text(db::pool::PoolHandle pool, std::string_view sql) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(query_failed(conn.error()));
  auto texts = db::query_texts(conn->get(), db::Cached{sql});
  if (!texts) co_return std::unexpected(query_failed(texts.error()));
  if (texts->empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{texts->front()};
}

// A gate's refusal: an id that names no account is not found (a page holding a stale id, not a sub account),
// while an account that exists but may not do this is told so. The id is not echoed: the caller sent it.
asio::awaitable<error::IpcError> gate_refusal(db::pool::PoolHandle pool, const std::string& account_id,
                                              std::string_view why_not) {
  auto provider = co_await manager::try_provider_of(std::move(pool), account_id);
  if (!provider) co_return query_failed(provider.error());
  if (!*provider) co_return error::IpcError::not_found_with_detail("error.account.not_found", "no account has that id");
  co_return error::IpcError::validation_with_detail("error.account.main_only", std::string(why_not));
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> current_main(db::pool::PoolHandle pool) {
  return first_text(std::move(pool), "SELECT id FROM accounts WHERE is_main = 1 LIMIT 1");
}

asio::awaitable<Result<std::optional<std::string>>> current_main_email(db::pool::PoolHandle pool) {
  return first_text(std::move(pool), "SELECT email FROM accounts WHERE is_main = 1 LIMIT 1");
}

asio::awaitable<Result<std::string>> register_identity_for(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string provider, bool is_main) {
  if (is_main) co_return std::string("self");
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(query_failed(conn.error()));
  auto values = db::query_texts(conn->get(), "SELECT value FROM settings WHERE scope = ? AND key = ? AND deleted = 0",
                                "account:" + account_id, "registerIdentity");
  if (!values) co_return std::unexpected(query_failed(values.error()));
  bool stored_self = false;
  if (!values->empty()) {
    auto parsed = json_input::parse_or_discarded(values->front());
    stored_self = parsed.is_string() && parsed.get<std::string>() == "self";
  }
  co_return std::string(provider == "quorvane" && stored_self ? "self" : "main");
}

asio::awaitable<Result<std::optional<MainIdEmail>>> current_main_id_email(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(query_failed(conn.error()));
  auto stmt = conn->get().prepare("SELECT id, email FROM accounts WHERE is_main = 1 LIMIT 1");
  if (!stmt) co_return std::unexpected(query_failed(stmt.error()));
  auto row = stmt->step();
  if (!row) co_return std::unexpected(query_failed(row.error()));
  if (!*row) co_return std::optional<MainIdEmail>{};
  co_return std::optional<MainIdEmail>{MainIdEmail{stmt->column_text(0), stmt->column_text(1)}};
}

std::string_view register_mode_name(RegisterMode mode) noexcept {
  switch (mode) {
    case RegisterMode::Main:
      return "Main";
    case RegisterMode::OwnSub:
      return "OwnSub";
    case RegisterMode::AttachToMain:
      return "AttachToMain";
  }
  return "Main";
}

asio::awaitable<Result<RegisterMode>> register_identity_mode(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string provider) {
  auto main = co_await current_main(std::move(pool));
  if (!main) co_return std::unexpected(main.error());
  if (!*main || **main == account_id) co_return RegisterMode::Main;
  co_return provider == "quorvane" ? RegisterMode::OwnSub : RegisterMode::AttachToMain;
}

asio::awaitable<Result<std::string>> resolve_app_config_email(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string email) {
  auto main = co_await current_main_id_email(std::move(pool));
  if (!main) co_return std::unexpected(main.error());
  if (*main && (*main)->id != account_id) co_return (*main)->email;
  co_return email;
}

asio::awaitable<Result<bool>> has_own_server_identity(db::pool::PoolHandle pool, std::string account_id) {
  std::string provider;
  bool is_main = false;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(query_failed(conn.error()));
    auto stmt = conn->get().prepare("SELECT is_main, provider FROM accounts WHERE id = ?");
    if (!stmt) co_return std::unexpected(query_failed(stmt.error()));
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(query_failed(row.error()));
    if (!*row) co_return false;
    is_main = stmt->column_int(0) != 0;
    provider = stmt->column_text(1);
  }
  auto identity = co_await register_identity_for(std::move(pool), account_id, provider, is_main);
  if (!identity) co_return std::unexpected(identity.error());
  co_return *identity == "self";
}

asio::awaitable<Result<std::vector<std::string>>> own_identity_account_ids(db::pool::PoolHandle pool) {
  std::vector<std::string> ids;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(query_failed(conn.error()));
    auto rows = db::query_texts(conn->get(), "SELECT id FROM accounts ORDER BY is_main DESC, created_at ASC");
    if (!rows) co_return std::unexpected(query_failed(rows.error()));
    ids = std::move(*rows);
  }
  std::vector<std::string> out;
  for (auto& id : ids) {
    auto own = co_await has_own_server_identity(pool, id);
    if (!own) co_return std::unexpected(own.error());
    if (*own) out.push_back(std::move(id));
  }
  co_return out;
}

asio::awaitable<Result<void>> ensure_main(db::pool::PoolHandle pool, std::string account_id) {
  auto main = co_await current_main(pool);
  if (!main) co_return std::unexpected(main.error());
  if (*main && **main == account_id) co_return Result<void>{};
  auto refused = co_await gate_refusal(std::move(pool), account_id, "only the main account can do this");
  co_return std::unexpected(std::move(refused));
}

asio::awaitable<Result<void>> ensure_own_identity(db::pool::PoolHandle pool, std::string account_id) {
  auto own = co_await has_own_server_identity(pool, account_id);
  if (!own) co_return std::unexpected(own.error());
  if (*own) co_return Result<void>{};
  auto refused = co_await gate_refusal(std::move(pool), account_id,
                                       "only the main account or one signed in as itself can do this");
  co_return std::unexpected(std::move(refused));
}

asio::awaitable<Result<void>> ensure_no_main(db::pool::PoolHandle pool) {
  auto main = co_await current_main(std::move(pool));
  if (!main) co_return std::unexpected(main.error());
  if (*main) co_return std::unexpected(error::IpcError::validation("error.account.main_exists"));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<std::string>>> current_main_for_session(db::pool::PoolHandle pool) {
  auto main = co_await current_main(pool);
  if (!main) co_return std::unexpected(main.error());
  if (*main) co_return *main;
  auto conn = co_await pool->acquire();
  db::DbResult<std::optional<std::int64_t>> count = std::unexpected(db::DbError::closed());
  if (conn) count = db::query_int(conn->get(), "SELECT COUNT(*) FROM accounts");
  if (!conn) count = std::unexpected(conn.error());
  if (!count) {
    logging::error(kTarget, "[account] main 부재 진단용 count 조회 실패: {}", count.error().text());
  } else if (count->value_or(0) >= 1) {
    logging::warn(kTarget,
                  "[account/main_resolver] main 계정 없이 계정 {}개 잔존 — 게이트 결함 의심, 로그인 화면 진입 (승격하지 않음)",
                  count->value_or(0));
  }
  co_return std::optional<std::string>{};
}

}  // namespace brimlet::account::main_resolver
