// The account reads: one account, one server setting, or every account in one joined query.
#include "account/main_resolver.h"
#include "account/manager.h"
#include "account/provisioning.h"

namespace brimlet::account::manager {
namespace {

using error::IpcError;

// The order is a contract with read_account_columns, which reads by position. list_accounts spells
// out the same sixteen columns with a table prefix, so a new column has to go into both queries
// and the reader, and it shifts the server offsets used there.
constexpr std::string_view kAccountColumns =
    "id, email, display_name, provider, auth_type, is_default, is_main, avatar_url, color, calendar_sync_enabled, "
    "contact_sync_enabled, mail_sync_enabled, todo_sync_enabled, sync_interval_secs, created_at, updated_at";

IpcError db_error(const char* key, const db::DbError& e) { return IpcError::database_with_detail(key, e.text()); }

// The sixteen account columns starting at `first`.
models::Account read_account_columns(const db::Statement& s, int first = 0) {
  models::Account a;
  a.id = s.column_text(first + 0);
  a.email = s.column_text(first + 1);
  a.display_name = s.column_text(first + 2);
  a.provider = s.column_text(first + 3);
  a.auth_type = s.column_text(first + 4);
  // Flags are stored as integers, and any value other than 0 reads as true.
  a.is_default = s.column_int(first + 5) != 0;
  a.is_main = s.column_int(first + 6) != 0;
  // Kept optional so that a NULL column stays distinct from an empty text.
  a.avatar_url = s.column_optional_text(first + 7);
  a.color = s.column_optional_text(first + 8);
  a.calendar_sync_enabled = s.column_int(first + 9) != 0;
  a.contact_sync_enabled = s.column_int(first + 10) != 0;
  a.mail_sync_enabled = s.column_int(first + 11) != 0;
  a.todo_sync_enabled = s.column_int(first + 12) != 0;
  a.sync_interval_secs = s.column_int(first + 13);
  a.created_at = s.column_text(first + 14);
  a.updated_at = s.column_text(first + 15);
  return a;
}

// The seven joined server columns (id, host, port, security, username, created, updated) starting at `first`.
std::optional<models::ServerConfig> read_joined_server(const db::Statement& s, int first, const std::string& account_id,
                                                       const char* type) {
  // The id stands for the whole row: when the LEFT JOIN finds no server row, all its columns are
  // NULL, and the account simply has no such setting.
  if (s.is_null(first)) return std::nullopt;
  // The account id and the type come from the arguments because the join does not select them. The
  // values fill the struct by position, so their order has to follow the field order of
  // ServerConfig.
  return models::ServerConfig{s.column_text(first),     account_id,           type,
                              s.column_text(first + 1), s.column_int(first + 2), s.column_text(first + 3),
                              s.column_text(first + 4), s.column_text(first + 5), s.column_text(first + 6)};
}

// The values that are not stored: DAV servers and the registration identity.
asio::awaitable<Result<void>> complete(db::pool::PoolHandle pool, models::Account& account) {
  // Looked up by email, and without an error path here: only the identity lookup below can make
  // this function fail.
  auto dav = co_await provisioning::dav_capability(pool, account.email);
  account.has_caldav = dav.caldav;
  account.has_carddav = dav.carddav;
  // Depends on provider and is_main, so the stored columns have to be read into the account before
  // this function is called.
  auto identity = co_await main_resolver::register_identity_for(pool, account.id, account.provider, account.is_main);
  if (!identity) co_return std::unexpected(identity.error());
  account.register_identity = std::move(*identity);
  co_return Result<void>{};
}

}  // namespace

// Has three answers: an error when the database fails, an empty optional when the account has no
// such server row, and the setting itself. Callers have to check the outer result before looking
// at the optional.
asio::awaitable<Result<std::optional<models::ServerConfig>>> get_server_config(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string server_type) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(db_error("error.account.get_failed", conn.error()));
  auto stmt = conn->get().prepare(
      "SELECT id, account_id, server_type, host, port, security, username, created_at, updated_at FROM server_configs "
      "WHERE account_id = ? AND server_type = ?");
  if (!stmt) co_return std::unexpected(db_error("error.account.get_failed", stmt.error()));
  stmt->bind_all(account_id, server_type);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(db_error("error.account.get_failed", row.error()));
  if (!*row) co_return std::optional<models::ServerConfig>{};
  // The SELECT lists its columns in the field order of ServerConfig, so position n fills field n.
  // Reordering either side alone would silently swap texts such as host and username.
  co_return models::ServerConfig{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                                 stmt->column_text(3), stmt->column_int(4),  stmt->column_text(5),
                                 stmt->column_text(6), stmt->column_text(7), stmt->column_text(8)};
}

// Builds one account from separate reads: its own row, the two server settings, then the computed
// values. No transaction spans them, so a write in between can show up in the later parts only.
asio::awaitable<Result<models::Account>> get_account(db::pool::PoolHandle pool, std::string account_id) {
  std::optional<models::Account> account;
  {
    // The block gives the connection back before get_server_config acquires one from the same
    // pool, so this read does not hold one connection while waiting for another.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(db_error("error.account.get_failed", conn.error()));
    auto stmt = conn->get().prepare("SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE id = ?");
    if (!stmt) co_return std::unexpected(db_error("error.account.get_failed", stmt.error()));
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(db_error("error.account.get_failed", row.error()));
    // A missing account is an error, while a missing server setting further down only leaves imap
    // or smtp empty.
    if (!*row) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
    account = read_account_columns(*stmt);
  }
  auto imap = co_await get_server_config(pool, account_id, "imap");
  if (!imap) co_return std::unexpected(imap.error());
  auto smtp = co_await get_server_config(pool, account_id, "smtp");
  if (!smtp) co_return std::unexpected(smtp.error());
  account->imap = std::move(*imap);
  account->smtp = std::move(*smtp);
  if (auto done = co_await complete(pool, *account); !done) co_return std::unexpected(done.error());
  co_return std::move(*account);
}

// Gets accounts and server settings in a single query, where get_account needs three. The main
// account comes first and the rest follow by creation time; an empty table gives an empty list.
asio::awaitable<Result<std::vector<models::Account>>> list_accounts(db::pool::PoolHandle pool) {
  std::vector<models::Account> accounts;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(db_error("error.account.list_failed", conn.error()));
    // Read by position, not by alias: the account takes columns 0 to 15, the IMAP setting 16 to 22
    // and the SMTP setting 23 to 29. The server type is tested in the ON clause, since a test in
    // WHERE would drop accounts that lack one of the settings.
    auto stmt = conn->get().prepare(
        "SELECT a.id, a.email, a.display_name, a.provider, a.auth_type, a.is_default, a.is_main, a.avatar_url, "
        "a.color, a.calendar_sync_enabled, a.contact_sync_enabled, a.mail_sync_enabled, a.todo_sync_enabled, "
        "a.sync_interval_secs, a.created_at, a.updated_at, "
        "si.id as imap_id, si.host as imap_host, si.port as imap_port, si.security as imap_security, "
        "si.username as imap_username, si.created_at as imap_created, si.updated_at as imap_updated, "
        "ss.id as smtp_id, ss.host as smtp_host, ss.port as smtp_port, ss.security as smtp_security, "
        "ss.username as smtp_username, ss.created_at as smtp_created, ss.updated_at as smtp_updated "
        "FROM accounts a "
        "LEFT JOIN server_configs si ON si.account_id = a.id AND si.server_type = 'imap' "
        "LEFT JOIN server_configs ss ON ss.account_id = a.id AND ss.server_type = 'smtp' "
        "ORDER BY a.is_main DESC, a.created_at ASC");
    if (!stmt) co_return std::unexpected(db_error("error.account.list_failed", stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(db_error("error.account.list_failed", row.error()));
      // A successful step without a row is the end of the data; a failed step has already returned
      // above, so a broken read does not pass for a short list.
      if (!*row) break;
      auto account = read_account_columns(*stmt);
      // 16 is the number of account columns, and the SMTP offset is 16 plus the seven joined IMAP
      // columns, which makes 23.
      account.imap = read_joined_server(*stmt, 16, account.id, "imap");
      account.smtp = read_joined_server(*stmt, 23, account.id, "smtp");
      accounts.push_back(std::move(account));
    }
  }
  // Runs after the query and its connection are gone, because complete works through the pool
  // itself. It is done once per account, and one failure makes the whole list fail.
  for (auto& account : accounts) {
    if (auto done = co_await complete(pool, account); !done) co_return std::unexpected(done.error());
  }
  co_return accounts;
}

}  // namespace brimlet::account::manager
