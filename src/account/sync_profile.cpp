#include "account/sync_profile.h"

#include "account/provisioning.h"
#include "logging/log.h"

namespace brimlet::account::manager {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::manager";
constexpr SyncDomain kDomains[] = {SyncDomain::Mail, SyncDomain::Calendar, SyncDomain::Contacts, SyncDomain::Tasks};

}  // namespace

std::string_view policy_key(SyncDomain domain) {
  switch (domain) {
    case SyncDomain::Mail: return "AllowEmailSync";
    case SyncDomain::Calendar: return "AllowCalendarSync";
    case SyncDomain::Contacts: return "AllowContactsSync";
    case SyncDomain::Tasks: return "AllowTasksSync";
  }
  return "AllowEmailSync";
}

std::string_view skip_reason_text(bool switch_on, bool policy_allows) {
  if (switch_on) return policy_allows ? "허용" : "관리자 정책 거부";
  return policy_allows ? "사용자 토글 off" : "사용자 토글 off + 관리자 정책 거부";
}

bool AccountSyncProfile::enabled(SyncDomain domain) const {
  switch (domain) {
    case SyncDomain::Mail: return mail_enabled;
    case SyncDomain::Calendar: return calendar_enabled;
    case SyncDomain::Contacts: return contacts_enabled;
    case SyncDomain::Tasks: return tasks_enabled;
  }
  return true;
}

bool AccountSyncProfile::allowed(SyncDomain domain) const {
  switch (domain) {
    case SyncDomain::Mail: return mail_allowed;
    case SyncDomain::Calendar: return calendar_allowed;
    case SyncDomain::Contacts: return contacts_allowed;
    case SyncDomain::Tasks: return tasks_allowed;
  }
  return true;
}

std::array<bool, 4> policy_answers(const std::optional<std::string>& raw_config) {
  std::array<bool, 4> answers{true, true, true, true};
  if (!raw_config) return answers;
  std::array<std::string_view, 4> keys;
  for (auto domain : kDomains) keys[static_cast<std::size_t>(domain)] = policy_key(domain);
  // One parse of the configuration for the four answers.
  const auto fields = provisioning::field_bools(*raw_config, keys);
  for (std::size_t i = 0; i < keys.size(); ++i) answers[i] = fields[i].value_or(provisioning::unknown_default(keys[i]));
  return answers;
}

asio::awaitable<std::optional<AccountSyncProfile>> get_sync_profile(db::pool::PoolHandle pool, std::string id) {
  AccountSyncProfile profile;
  {
    auto read = [&](db::Connection& c) -> db::DbResult<bool> {
      auto stmt = c.prepare(db::Cached{
          "SELECT provider, email, mail_sync_enabled, calendar_sync_enabled, contact_sync_enabled, todo_sync_enabled "
          "FROM accounts WHERE id = ?"});
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind_all(id);
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return false;
      profile.provider = stmt->column_text(0);
      profile.email = stmt->column_text(1);
      profile.mail_enabled = stmt->column_int(2) != 0;
      profile.calendar_enabled = stmt->column_int(3) != 0;
      profile.contacts_enabled = stmt->column_int(4) != 0;
      profile.tasks_enabled = stmt->column_int(5) != 0;
      return true;
    };
    auto conn = co_await pool->acquire();
    auto found = conn ? read(conn->get()) : db::DbResult<bool>(std::unexpected(conn.error()));
    if (!found) {
      logging::warn(kTarget, "[account] sync 프로필 조회 실패 id={}: {}", id, found.error().text());
      co_return std::nullopt;
    }
    if (!*found) co_return std::nullopt;
  }
  // Sub accounts follow the main account's organisation: the policy is always the main account's configuration.
  const auto answers = policy_answers(co_await provisioning::resolved_appconfig(pool));
  profile.mail_allowed = answers[0];
  profile.calendar_allowed = answers[1];
  profile.contacts_allowed = answers[2];
  profile.tasks_allowed = answers[3];
  co_return profile;
}

asio::awaitable<DomainSyncFlags> get_domain_sync_flags(db::pool::PoolHandle pool, std::string id) {
  auto profile = co_await get_sync_profile(pool, id);
  if (!profile) {
    // Leaning towards running: a switch that cannot be read must not silently stop synchronisation.
    logging::warn(kTarget, "[account] sync 토글 조회 불가 id={} (전부 켜짐 가정)", id);
    co_return DomainSyncFlags{};
  }
  DomainSyncFlags flags;
  flags.mail = profile->mail_enabled && profile->mail_allowed;
  flags.calendar = profile->calendar_enabled && profile->calendar_allowed;
  flags.contacts = profile->contacts_enabled && profile->contacts_allowed;
  flags.tasks = profile->tasks_enabled && profile->tasks_allowed;
  co_return flags;
}

asio::awaitable<bool> is_mail_sync_enabled(db::pool::PoolHandle pool, std::string id) {
  auto flags = co_await get_domain_sync_flags(std::move(pool), std::move(id));
  co_return flags.mail;
}

asio::awaitable<db::DbResult<std::optional<std::string>>> try_provider_of(db::pool::PoolHandle pool, std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto providers = db::query_texts(conn->get(), db::Cached{"SELECT provider FROM accounts WHERE id = ?"}, id);
  if (!providers) co_return std::unexpected(providers.error());
  if (providers->empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::move(providers->front())};
}

asio::awaitable<std::expected<void, error::IpcError>> ensure_account_exists(db::pool::PoolHandle pool,
                                                                            std::string id) {
  auto provider = co_await try_provider_of(std::move(pool), std::move(id));
  if (!provider) co_return std::unexpected(error::IpcError::from_database_failure(provider.error().text()));
  if (!*provider) co_return std::unexpected(error::IpcError::not_found("error.account.not_found"));
  co_return std::expected<void, error::IpcError>{};
}

asio::awaitable<db::DbResult<bool>> try_is_gmail_account(db::pool::PoolHandle pool, std::string id) {
  auto provider = co_await try_provider_of(std::move(pool), std::move(id));
  if (!provider) co_return std::unexpected(provider.error());
  co_return *provider == std::optional<std::string>("gmail");
}

asio::awaitable<bool> is_gmail_account(db::pool::PoolHandle pool, std::string id) {
  auto gmail = co_await try_is_gmail_account(std::move(pool), id);
  if (!gmail) {
    logging::warn(kTarget, "[account] provider 조회 실패 — IMAP 으로 가정 account={}: {}", id, gmail.error().text());
    co_return false;
  }
  co_return *gmail;
}

}  // namespace brimlet::account::manager
