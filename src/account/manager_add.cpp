// Adding an account: policy gates for sub accounts, then one write transaction for the account, its two server
// rows and its two encrypted credentials. Passwords are encrypted before the write lock is taken.
#include "account/credential.h"
#include "account/form_text.h"
#include "account/ids.h"
#include "account/main_resolver.h"
#include "account/manager.h"
#include "account/provisioning.h"
#include "config/rfc3339.h"
#include "logging/log.h"
#include "mail/connection/host.h"

namespace brimlet::account::manager {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::manager";
using error::IpcError;

IpcError add_failed(std::string_view step, const std::string& email, const char* key, const db::DbError& e) {
  logging::error(kTarget, "[account] 계정 추가 실패 step={} email={}: {}", step, email, e.text());
  return IpcError::database_with_detail(key, e.text());
}

IpcError duplicate(const std::string& email) {
  return IpcError::validation_with_detail("error.account.duplicate", "email=" + email + " 은 이미 등록된 계정");
}

constexpr std::string_view kDuplicateQuery = "SELECT id FROM accounts WHERE LOWER(email) = LOWER(?) LIMIT 1";

}  // namespace

std::optional<IpcError> invalid_host(std::string_view field, std::string_view host) {
  if (form_text::host_is_storable(host)) return std::nullopt;
  return IpcError::validation_with_detail(std::string(mail::connection::kInvalidHostKey), std::string(field));
}

Result<void> save_server_config(db::Connection& tx, const std::string& id, const std::string& account_id,
                                const std::string& server_type, const std::string& host, std::int64_t port,
                                const std::string& security, const std::string& username, const std::string& now) {
  auto written = db::execute(tx,
                             "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                             "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             id, account_id, server_type, host, port, security, username, now, now);
  if (!written) return std::unexpected(IpcError::database_with_detail("error.account.create_failed", written.error().text()));
  return {};
}

asio::awaitable<Result<models::Account>> add_account_internal(db::pool::PoolHandle pool,
                                                              models::CreateAccountRequest r, bool main) {
  for (auto [field, host] : {std::pair{"imap_host", &r.imap_host}, std::pair{"smtp_host", &r.smtp_host}})
    if (auto refused = invalid_host(field, *host)) co_return std::unexpected(std::move(*refused));
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(add_failed("duplicate_preflight", r.email, "error.account.create_failed", conn.error()));
    auto found = db::query_texts(conn->get(), kDuplicateQuery, r.email);
    if (!found) co_return std::unexpected(add_failed("duplicate_preflight", r.email, "error.account.create_failed", found.error()));
    if (!found->empty()) co_return std::unexpected(duplicate(r.email));
  }
  if (main) {
    auto existing = co_await main_resolver::current_main(pool);
    if (!existing) co_return std::unexpected(existing.error());
    if (*existing) co_return std::unexpected(IpcError::validation("error.account.main_exists"));
  }
  auto imap_sealed = credential::encrypt(r.imap_password);
  if (!imap_sealed)
    co_return std::unexpected(IpcError::auth_with_detail("error.account.credential_encrypt_failed", imap_sealed.error().display()));
  auto smtp_sealed = credential::encrypt(r.smtp_password);
  if (!smtp_sealed)
    co_return std::unexpected(IpcError::auth_with_detail("error.account.credential_encrypt_failed", smtp_sealed.error().display()));

  const auto id = new_uuid_v4();
  bool is_default = false, is_main = false;
  {
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(add_failed("begin", r.email, "error.database.connection_failed", tx.error()));
    auto& c = tx->conn();
    auto found = db::query_texts(c, kDuplicateQuery, r.email);
    if (!found) co_return std::unexpected(add_failed("duplicate_check", r.email, "error.account.create_failed", found.error()));
    if (!found->empty()) co_return std::unexpected(duplicate(r.email));
    if (main) {
      auto existing = db::query_texts(c, "SELECT id FROM accounts WHERE is_main = 1 LIMIT 1");
      if (!existing) co_return std::unexpected(add_failed("main_check", r.email, "error.account.create_failed", existing.error()));
      if (!existing->empty()) co_return std::unexpected(IpcError::validation("error.account.main_exists"));
      is_main = true;
    }
    const auto now = config::rfc3339::now_utc();
    auto count = db::query_int(c, "SELECT COUNT(*) FROM accounts");
    if (!count) co_return std::unexpected(add_failed("account_count", r.email, "error.account.create_failed", count.error()));
    is_default = count->value_or(0) == 0;
    auto inserted = db::execute(c,
                                "INSERT INTO accounts (id, email, display_name, provider, is_default, is_main, created_at, "
                                "updated_at) VALUES (?, ?, ?, 'imap', ?, ?, ?, ?)",
                                id, r.email, r.display_name, is_default, is_main, now, now);
    if (!inserted) co_return std::unexpected(add_failed("accounts_insert", r.email, "error.account.create_failed", inserted.error()));
    if (auto saved = save_server_config(c, new_uuid_v4(), id, "imap", r.imap_host, r.imap_port, r.imap_security,
                                        r.imap_username, now);
        !saved)
      co_return std::unexpected(saved.error());
    if (auto saved = save_server_config(c, new_uuid_v4(), id, "smtp", r.smtp_host, r.smtp_port, r.smtp_security,
                                        r.smtp_username, now);
        !saved)
      co_return std::unexpected(saved.error());
    for (auto [type, sealed] : {std::pair<const char*, const std::string*>{"imap", &*imap_sealed}, {"smtp", &*smtp_sealed}}) {
      auto stored = db::execute(c,
                                "INSERT INTO credentials (id, account_id, server_type, encrypted, created_at, updated_at) "
                                "VALUES (?, ?, ?, ?, ?, ?)",
                                new_uuid_v4(), id, type, *sealed, now, now);
      if (!stored) co_return std::unexpected(add_failed("credentials", r.email, "error.account.create_failed", stored.error()));
    }
    if (auto committed = tx->commit(); !committed)
      co_return std::unexpected(add_failed("commit", r.email, "error.database.query_failed", committed.error()));
  }
  credential::store_password(id, "imap", r.imap_password);
  credential::store_password(id, "smtp", r.smtp_password);
  logging::info(kTarget, "[account] 계정 추가 완료 id={} email={} imap={}:{} smtp={}:{} default={} main={}", id, r.email,
                r.imap_host, r.imap_port, r.smtp_host, r.smtp_port, is_default, is_main);
  co_return co_await get_account(pool, id);
}

asio::awaitable<Result<models::Account>> add_account(db::pool::PoolHandle pool, models::CreateAccountRequest request) {
  const bool allowed = co_await provisioning::allows(pool, "AllowMultipleAccounts");
  if (!allowed) {
    logging::warn(kTarget, "[account] 다계정 정책 거부 — add_account 차단 email={}", request.email);
    co_return std::unexpected(IpcError::validation("error.account.policy_multi_account_denied"));
  }
  if (auto allowed = co_await provisioning::ensure_sub_account_domain_allowed(pool, request.email); !allowed)
    co_return std::unexpected(allowed.error());
  if (auto allowed =
          co_await provisioning::ensure_sub_account_hosts_allowed(pool, request.imap_host, request.smtp_host);
      !allowed)
    co_return std::unexpected(allowed.error());
  co_return co_await add_account_internal(pool, std::move(request), false);
}

}  // namespace brimlet::account::manager
