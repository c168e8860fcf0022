/*
 * Records a newly signed-in OAuth account in the database: the account row, its server rows and
 * its prepared tokens. The checks for conflicts come first, then the inserts, and the commit is
 * last, so a failure on the way returns before anything is committed. resolve_mail_hosts is a
 * separate step without database access that settles the mail hosts and ports.
 */
#include "commands/auth/provision.h"

#include "account/ids.h"
#include "account/providers.h"
#include "config/rfc3339.h"

namespace brimlet::commands::auth {
namespace {

using error::IpcError;

IpcError db_error(const char* key, const db::DbError& e) { return IpcError::database_with_detail(key, e.text()); }

// RFC 3339 with "+00:00" and as many fraction digits as the instant needs (none, 3, 6 or 9).
std::string stamp_now() {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The part of the instant below one second decides the digits: 120,000,000 ns needs 3,
  // 123,456,000 needs 6 and 123,456,789 needs 9.
  const auto ns = (now.time_since_epoch() % std::chrono::seconds(1)).count();
  const int digits = ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
  return config::rfc3339::format_utc(now, false, digits);
}

}  // namespace

MailHosts resolve_mail_hosts(const std::optional<brimlet::auth::models::CheckEmailResult>& config,
                             const MailDefaults& defaults) {
  MailHosts out{.imap_host = defaults.host, .imap_port = 993, .smtp_host = defaults.smtp_host, .smtp_port = 465};
  if (!config) return out;
  if (config->server_host) out.imap_host = *config->server_host;
  if (config->server_port) out.imap_port = *config->server_port;
  if (config->smtp_host) out.smtp_host = *config->smtp_host;
  else if (config->server_host) out.smtp_host = *config->server_host;
  if (config->smtp_port) out.smtp_port = *config->smtp_port;
  return out;
}

asio::awaitable<std::expected<ProvisionedAccount, error::IpcError>> provision_oauth_account(
    db::pool::PoolHandle pool, std::string email, std::string display_name, std::string provider,
    std::vector<ServerEntry> servers, std::vector<brimlet::auth::oauth2::PreparedOAuthToken> tokens,
    std::optional<std::string> smtp_security, bool as_main) {
  const std::string account_id = account::new_uuid_v4();
  // One stamp serves the account and server rows, so their created_at and updated_at are equal.
  const std::string now = stamp_now();
  // Everything below runs inside one immediate transaction with no further await, so the checks and the inserts
  // cannot interleave with another sign-in.
  auto began = co_await db::pool::begin_immediate(pool);
  if (!began) co_return std::unexpected(db_error("error.database.connection_failed", began.error()));
  auto& tx = began->conn();

  auto duplicate = db::query_texts(tx, "SELECT id FROM accounts WHERE email = ? COLLATE NOCASE LIMIT 1", email);
  if (!duplicate) co_return std::unexpected(db_error("error.account.create_failed", duplicate.error()));
  if (!duplicate->empty())
    co_return std::unexpected(IpcError::validation_with_detail("error.account.duplicate", "email=" + email + " 은 이미 등록된 계정"));
  if (as_main) {
    auto main = db::query_texts(tx, "SELECT id FROM accounts WHERE is_main = 1 LIMIT 1");
    if (!main) co_return std::unexpected(db_error("error.account.create_failed", main.error()));
    if (!main->empty()) co_return std::unexpected(IpcError::validation("error.account.main_exists"));
  }
  auto count = db::query_int(tx, "SELECT COUNT(*) FROM accounts");
  if (!count) co_return std::unexpected(db_error("error.database.query_failed", count.error()));
  // Counted before the insert below, so an account becomes the default only when the table was
  // empty.
  const bool is_default = count->value_or(0) == 0;

  // The account row goes in first because the server and token rows carry its id.
  auto inserted = db::execute(tx,
                              "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_default, is_main, "
                              "created_at, updated_at) VALUES (?, ?, ?, ?, 'oauth2', ?, ?, ?, ?)",
                              account_id, email, display_name, provider, is_default, as_main, now, now);
  if (!inserted) co_return std::unexpected(db_error("error.account.create_failed", inserted.error()));
  // The address doubles as the user name on each server. An empty list is accepted and adds no
  // rows.
  for (const auto& s : servers) {
    auto row = db::execute(tx,
                           "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                           "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           account::new_uuid_v4(), account_id, s.server_type, s.host, s.port,
                           account::autodiscover::security_for(s.server_type, s.port, smtp_security), email, now, now);
    if (!row) co_return std::unexpected(db_error("error.account.create_failed", row.error()));
  }
  for (const auto& t : tokens) {
    auto row = brimlet::auth::oauth2::write_prepared(tx, account_id, t);
    if (!row) co_return std::unexpected(db_error("error.database.insert_failed", row.error()));
  }
  // Success is reported only after the commit has gone through; a failed commit returns an error
  // even though the inserts succeeded.
  auto committed = began->commit();
  if (!committed) co_return std::unexpected(db_error("error.database.query_failed", committed.error()));
  co_return ProvisionedAccount{account_id, is_default};
}

}  // namespace brimlet::commands::auth
