#include "account/main_resolver.h"

#include <nlohmann/json.hpp>

#include "json_input/json_input.h"

namespace brimlet::account::main_resolver {
namespace {

error::IpcError query_failed(const db::DbError& e) {
  return error::IpcError::database_with_detail("error.database.query_failed", e.text());
}

asio::awaitable<Result<std::optional<std::string>>> first_text(db::pool::PoolHandle pool, std::string_view sql) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(query_failed(conn.error()));
  auto texts = db::query_texts(conn->get(), sql);
  if (!texts) co_return std::unexpected(query_failed(texts.error()));
  if (texts->empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{texts->front()};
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

}  // namespace brimlet::account::main_resolver
