#include "contacts/name_resolve.h"

#include "ascii/ascii.h"
#include "contacts/storage.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "orgchart/storage.h"
#include "shared_contacts/storage.h"

namespace brimlet::contacts::name_resolve {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::name_resolve";
using mime_parser::mail::trim_unicode_ws;
using mime_parser::mail::unicode_lower;

// Addresses are stored lowered, so the lookup is the table's UNIQUE(account_id, email) index.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> suggestion_name(db::pool::PoolHandle pool,
                                                                                       std::string account_id,
                                                                                       std::string lowered) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      db::Cached{"SELECT display_name FROM suggest_contacts WHERE account_id = ?1 AND email = ?2 LIMIT 1"});
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id, lowered);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<std::string>{};
  co_return stmt->column_optional_text(0);
}

}  // namespace

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(trim_unicode_ws(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> own_domain_suffix(std::string_view account_email) {
  const auto at = account_email.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return unicode_lower(account_email.substr(at));
}

std::optional<std::string> company_name_for(std::string_view email,
                                            const std::vector<company_recipients::CompanyRecipient>& entries) {
  const std::string wanted = unicode_lower(trim_unicode_ws(email));
  for (const auto& entry : entries) {
    if (unicode_lower(entry.email) != wanted) continue;
    auto name = non_blank(entry.name);
    if (!name || ascii::ieq(*name, entry.email)) continue;
    return name;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::vector<company_recipients::CompanyRecipient>, error::IpcError>>
ZephCompanyRecipientLookup::lookup(db::pool::PoolHandle, std::string account_id, std::string email) {
  auto found = co_await company_recipients::fetch_company_recipients(ctx_, std::move(account_id), std::move(email), 20);
  co_return found;
}

asio::awaitable<std::optional<std::string>> resolve_display_name(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string email) {
  const std::string address(trim_unicode_ws(email));
  if (address.empty()) co_return std::nullopt;
  const std::string lowered = unicode_lower(address);
  auto org = co_await orgchart::storage::find_user_by_email(pool, address);
  if (!org) {
    logging::warn(kTarget, "[name-resolve] organisation-chart lookup failed email={}: {}", address, org.error().display());
  } else if (*org) {
    if (auto name = non_blank((*org)->display_name)) co_return name;
  }
  auto shared = co_await shared_contacts::storage::find_by_email_case_insensitive(pool, address);
  if (!shared) {
    logging::warn(kTarget, "[name-resolve] shared-contact lookup failed email={}: {}", address, shared.error().display());
  } else if (*shared) {
    if (auto name = non_blank((*shared)->display_name)) co_return name;
  }
  std::optional<std::string> preferred = account_id;
  auto personal = co_await storage::find_by_email_case_insensitive(pool, address, preferred);
  if (!personal) {
    logging::warn(kTarget, "[name-resolve] personal-contact lookup failed email={}: {}", address, personal.error());
  } else if (*personal) {
    if (auto name = non_blank((*personal)->display_name)) co_return name;
  }
  auto learned = co_await suggestion_name(pool, account_id, lowered);
  if (!learned) {
    logging::warn(kTarget, "[name-resolve] recent-recipient lookup failed email={}: {}", address, learned.error());
  } else if (*learned && non_blank(*learned)) {
    co_return **learned;  // as stored
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<std::pair<std::string, std::string>>> resolve_display_names(
    CompanyRecipientLookup& lookup, db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> emails) {
  std::vector<std::string> seen, unresolved;
  std::vector<std::pair<std::string, std::string>> resolved;
  for (const auto& raw : emails) {
    std::string address(trim_unicode_ws(raw));
    if (address.empty()) continue;
    std::string lowered = unicode_lower(address);
    if (std::find(seen.begin(), seen.end(), lowered) != seen.end()) continue;
    if (seen.size() >= kMaxAddresses) {
      logging::warn(kTarget, "[name-resolve] {}개 초과 — 이후 주소는 해석하지 않음 (요청 {}개)", kMaxAddresses, emails.size());
      break;
    }
    seen.push_back(std::move(lowered));
    auto name = co_await resolve_display_name(pool, account_id, address);
    if (name) resolved.emplace_back(std::move(address), std::move(*name));
    else unresolved.push_back(std::move(address));
  }
  if (unresolved.empty()) co_return resolved;
  std::optional<std::string> suffix;
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kTarget, "[name-resolve] 계정 주소 조회 실패 — 서버 단계 생략 account={}: {}", account_id, conn.error().text());
      co_return resolved;
    }
    auto own = db::query_texts(conn->get(), db::Cached{"SELECT email FROM accounts WHERE id = ?"}, account_id);
    if (!own) {
      logging::warn(kTarget, "[name-resolve] 계정 주소 조회 실패 — 서버 단계 생략 account={}: {}", account_id, own.error().text());
      co_return resolved;
    }
    if (own->empty()) {
      logging::warn(kTarget, "[name-resolve] 계정 없음 — 서버 단계 생략 account={}", account_id);
      co_return resolved;
    }
    suffix = own_domain_suffix(own->front());
  }
  if (!suffix) co_return resolved;
  std::size_t lookups = 0;
  for (const auto& address : unresolved) {
    if (!unicode_lower(address).ends_with(*suffix)) continue;
    if (lookups >= kMaxServerLookups) {
      logging::warn(kTarget, "[name-resolve] 서버 조회 {}회 초과 — 나머지 자사 주소는 조회하지 않음", kMaxServerLookups);
      break;
    }
    ++lookups;
    auto entries = co_await lookup.lookup(pool, account_id, address);
    if (!entries) {
      logging::warn(kTarget, "[name-resolve] 회사 디렉터리 조회 실패 — 이름 없이 둠 email={}: {}", address, entries.error());
      continue;
    }
    if (auto name = company_name_for(address, *entries)) resolved.emplace_back(address, std::move(*name));
  }
  co_return resolved;
}

}  // namespace brimlet::contacts::name_resolve
