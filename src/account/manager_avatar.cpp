// The signed-in user's own profile photo URL, written by the organisation-chart synchronisation and the sign-in.
#include "account/manager.h"
#include "config/rfc3339.h"

namespace brimlet::account::manager {

asio::awaitable<Result<bool>> set_avatar_url(db::pool::PoolHandle pool, std::string account_id,
                                             std::optional<std::string> url) {
  using error::IpcError;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.account.get_failed", conn.error().text()));
  std::optional<std::string> current;
  {
    auto stmt = conn->get().prepare("SELECT avatar_url FROM accounts WHERE id = ?");
    if (!stmt) co_return std::unexpected(IpcError::database_with_detail("error.account.get_failed", stmt.error().text()));
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(IpcError::database_with_detail("error.account.get_failed", row.error().text()));
    if (*row) current = stmt->column_optional_text(0);
  }
  if (current == url) co_return false;
  // A missing account answers true although no row changed: callers only use the answer to decide on a reload.
  auto stmt = conn->get().prepare("UPDATE accounts SET avatar_url = ?, updated_at = ? WHERE id = ?");
  if (!stmt) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", stmt.error().text()));
  stmt->bind_all(url, config::rfc3339::now_utc(), account_id);
  if (auto done = stmt->run(); !done)
    co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", done.error().text()));
  co_return true;
}

}  // namespace brimlet::account::manager
