#pragma once
// Whether an account is a Gmail account, and which of its four kinds of synchronisation may run: the user's switch
// on the account and the organisation's policy must both agree. Nothing is cached: every question reads again, so
// a changed switch or a new provisioning configuration counts at once.
#include <asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/sqlite.h"
#include "error/ipc_error.h"

namespace brimlet::account::manager {

enum class SyncDomain { Mail = 0, Calendar = 1, Contacts = 2, Tasks = 3 };

// The policy key of the provisioning configuration that governs a kind.
std::string_view policy_key(SyncDomain domain);

// "허용", "관리자 정책 거부", "사용자 토글 off" or both refusals together.
std::string_view skip_reason_text(bool switch_on, bool policy_allows);

struct AccountSyncProfile {
  std::string provider;
  std::string email;
  bool mail_enabled = true;
  bool calendar_enabled = true;
  bool contacts_enabled = true;
  bool tasks_enabled = true;
  bool mail_allowed = true;
  bool calendar_allowed = true;
  bool contacts_allowed = true;
  bool tasks_allowed = true;

  bool enabled(SyncDomain domain) const;
  bool allowed(SyncDomain domain) const;
  std::string_view skip_reason(SyncDomain domain) const { return skip_reason_text(enabled(domain), allowed(domain)); }
};

struct DomainSyncFlags {
  bool mail = true;
  bool calendar = true;
  bool contacts = true;
  bool tasks = true;
};

// The four policy answers (in SyncDomain order) of a configuration's raw JSON; none allows every kind.
std::array<bool, 4> policy_answers(const std::optional<std::string>& raw_config);

// None when the account does not exist (silently) or cannot be read (logged).
asio::awaitable<std::optional<AccountSyncProfile>> get_sync_profile(db::pool::PoolHandle pool, std::string account_id);
// Never fails: an unreadable profile counts as every kind enabled.
asio::awaitable<DomainSyncFlags> get_domain_sync_flags(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<bool> is_mail_sync_enabled(db::pool::PoolHandle pool, std::string account_id);

// The account's provider text; none when no account has the id (a gate tells that apart from another provider).
asio::awaitable<db::DbResult<std::optional<std::string>>> try_provider_of(db::pool::PoolHandle pool,
                                                                          std::string account_id);
// NOT_FOUND "error.account.not_found" when no account has the id: a page's stale or made-up id, told apart from
// an account that may not do what is asked.
asio::awaitable<std::expected<void, error::IpcError>> ensure_account_exists(db::pool::PoolHandle pool,
                                                                            std::string account_id);
// True only for the provider text "gmail", exactly; a missing account is not a Gmail account.
asio::awaitable<db::DbResult<bool>> try_is_gmail_account(db::pool::PoolHandle pool, std::string account_id);
// Never fails: an unreadable provider counts as IMAP.
asio::awaitable<bool> is_gmail_account(db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::account::manager
