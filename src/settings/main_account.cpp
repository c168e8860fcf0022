/*
 * Looks up the id of the account marked as main. Having no such account is a normal answer, an
 * empty optional; only a failed connection or query is an error.
 */
#include "settings/main_account.h"

namespace brimlet::settings {

asio::awaitable<SettingsResult<std::optional<std::string>>> current_main(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(error::IpcError::from_database_failure(conn.error().message));
  auto ids = db::query_texts(conn->get(), "SELECT id FROM accounts WHERE is_main = 1 LIMIT 1");
  if (!ids) co_return std::unexpected(error::IpcError::from_database_failure(ids.error().message));
  if (ids->empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(ids->front());
}

}  // namespace brimlet::settings
