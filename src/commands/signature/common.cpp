/*
 * Supplies the pieces the signature bodies share: the table of backend server calls, the settings
 * scope of an account, the check that an account exists, and the change event. The two account
 * helpers each take their own connection from the pool they are given and turn a database failure
 * into an IpcError, so callers only pass the error on.
 */
#include <nlohmann/json.hpp>

#include "commands/signature/bodies.h"
#include "db/sqlite.h"
#include "platform/change_events.h"

namespace brimlet::commands::signature {

ServerSteps backend_steps() {
  namespace api = brimlet::mail::signature::server_api;
  // The order must follow the fields of ServerSteps, since the initialisation is positional: list,
  // create, update, remove, set_default.
  return ServerSteps{api::list_server_signatures, api::create_server_signature, api::update_server_signature,
                     api::delete_server_signature, api::set_default_server_signature};
}

asio::awaitable<Result<std::string>> choice_scope(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(error::IpcError{error::ErrorCode::database, conn.error().text(), {}, {}});
  auto is_main = db::query_int(conn->get(), "SELECT is_main FROM accounts WHERE id = ?", account_id);
  if (!is_main) co_return std::unexpected(error::IpcError{error::ErrorCode::database, is_main.error().text(), {}, {}});
  // A missing account or a NULL flag is no error here and falls through to the sub account form:
  // id "7" without a set is_main gives "account:7". Callers that need a real account run
  // ensure_account first.
  if (*is_main && **is_main != 0) co_return std::string("account");
  co_return "account:" + account_id;
}

asio::awaitable<Result<void>> ensure_account(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(error::IpcError::from_database_failure(conn.error().text()));
  auto found = db::query_texts(conn->get(), db::Cached{"SELECT id FROM accounts WHERE id = ?"}, account_id);
  if (!found) co_return std::unexpected(error::IpcError::from_database_failure(found.error().text()));
  if (found->empty()) co_return std::unexpected(error::IpcError::not_found("error.account.not_found"));
  co_return Result<void>{};
}

void emit_signatures_changed(const ServerContext& ctx) {
  // Without an app handle, nothing is emitted and the caller still succeeds.
  if (ctx.app) platform::emit_scoped_on_handle_with(*ctx.app, "signatures", std::nullopt, nlohmann::ordered_json());
}

}  // namespace brimlet::commands::signature
