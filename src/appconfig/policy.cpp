/*
 * Answers what the configuration applied to the main account permits. resolved_appconfig looks up
 * the main address and then the entry applied to it; the key checks and the sub-account checks
 * build on its result. A missing account, a missing entry and a failed lookup all come out as
 * nullopt, which means undecided rather than denied. Undecided keys take their value from
 * unknown_default, while the sub-account checks pass. No result is kept here between calls, so
 * each ensure function looks the configuration up again.
 */
#include "appconfig/policy.h"

#include <algorithm>

#include "account/main_resolver.h"
#include "appconfig/storage.h"
#include "ascii/ascii.h"
#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::appconfig::policy {
namespace {

using error::IpcError;
constexpr std::string_view kTarget = "brimlet_desktop_lib::appconfig::policy";
using Ok = std::expected<void, IpcError>;

// Applied to both sides of each host and domain comparison, so ASCII case does not decide a match.
std::string trim_lower(std::string_view s) {
  return ascii::lower(ascii::trim(s));
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The administrator's SMTP server of the configuration: "AppSMTPConfiguration" as an object or as JSON text of one.
std::string admin_smtp(const models::AppConfig& config) {
  if (!config.raw.is_object()) return {};
  auto it = config.raw.find("AppSMTPConfiguration");
  if (it == config.raw.end()) return {};
  // A copy, because the string form is replaced by what it parses to. Text that does not parse is
  // not an object and gives the empty result, like a missing server.
  nlohmann::json object = *it;
  if (it->is_string()) object = json_input::parse_or_discarded(it->get<std::string>());
  if (!object.is_object()) return {};
  auto address = object.find("ServerAddress");
  if (address == object.end() || !address->is_string()) return {};
  return trim_lower(address->get<std::string>());
}

}  // namespace

asio::awaitable<std::optional<models::AppConfig>> resolved_appconfig(db::pool::PoolHandle pool) {
  auto email = co_await account::main_resolver::current_main_email(pool);
  if (!email) {
    logging::warn(kTarget, "[appconfig/policy] main 계정 조회 실패 — 정책 미결정(키별 기본값): {}", email.error());
    co_return std::nullopt;
  }
  // The outer layer tells whether the lookup worked, the inner one whether there is a main
  // account.
  if (!*email) {
    logging::debug(kTarget, "[appconfig/policy] main 계정 없음 — 정책 미결정(키별 기본값)");
    co_return std::nullopt;
  }
  auto applied = co_await storage::get_applied(pool, **email);
  if (!applied) {
    logging::warn(kTarget, "[appconfig/policy] 적용 설정 조회 실패 — 정책 미결정: email={} error={}", **email,
                  applied.error());
    co_return std::nullopt;
  }
  if (!*applied) {
    logging::debug(kTarget, "[appconfig/policy] 캐시된 appconfig 없음 — 정책 미결정(키별 기본값): email={}", **email);
    co_return std::nullopt;
  }
  logging::trace(kTarget, "[appconfig/policy] 정책 결정: email={} appconfig_id={}", **email, (*applied)->appconfig_id);
  co_return std::move(*applied);
}

// The sync keys default to allowed and AllowMultipleAccounts to denied. An unregistered key is
// allowed with a warning, so a new key that should default to denied must be added here.
bool unknown_default(std::string_view key) {
  if (key == "AllowEmailSync" || key == "AllowCalendarSync" || key == "AllowContactsSync" || key == "AllowTasksSync") {
    return true;
  }
  if (key == "AllowMultipleAccounts") return false;
  logging::warn(kTarget, "[appconfig/policy] 등록되지 않은 정책 키 — 기본값 목록 누락 가능, 허용으로 처리: key={}", key);
  return true;
}

bool value_or_default(const std::optional<models::AppConfig>& config, std::string_view key) {
  // Looked up before the configuration is tested, so an unregistered key is logged even when the
  // configuration has a value for it.
  const bool fallback = unknown_default(key);
  if (!config) return fallback;
  return config->field_bool(key).value_or(fallback);
}

// The key is taken by value because the coroutine uses it again after suspending, when a caller's
// text might be gone.
asio::awaitable<bool> allows(db::pool::PoolHandle pool, std::string key) {
  unknown_default(key);
  auto config = co_await resolved_appconfig(std::move(pool));
  if (!config) co_return unknown_default(key);
  co_return config->field_bool(key).value_or(unknown_default(key));
}

// nullopt means no restriction, and an empty list is never returned. "Corp.com; ;b.org" gives
// corp.com and b.org, while "*" alone or ";" gives nullopt. An asterisk among other entries is an
// ordinary entry, compared as text.
std::optional<std::vector<std::string>> parse_allowlist(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (trim_lower(*text) == "*") return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = *text;
  while (true) {
    auto cut = rest.find(';');
    auto piece = trim_lower(rest.substr(0, cut));
    if (!piece.empty()) out.push_back(std::move(piece));
    // Tested after the piece is stored, so the last entry needs no closing semicolon.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

asio::awaitable<Ok> ensure_email_sync_allowed(db::pool::PoolHandle pool) {
  const bool allowed = co_await allows(std::move(pool), "AllowEmailSync");
  if (allowed) co_return Ok{};
  co_return std::unexpected(IpcError::validation_keyed("error.mail.policy_email_sync_denied"));
}

asio::awaitable<Ok> ensure_sub_account_domain_allowed(db::pool::PoolHandle pool, std::string email) {
  auto config = co_await resolved_appconfig(std::move(pool));
  if (!config) co_return Ok{};
  auto list = parse_allowlist(config->field_str("AppSecondaryEmailDomains"));
  if (!list) co_return Ok{};
  auto at = email.rfind('@');
  // The last @ splits the address. Without one the domain is empty, which is refused whenever a
  // list is in force.
  const std::string domain = at == std::string::npos ? std::string() : trim_lower(std::string_view(email).substr(at + 1));
  if (!domain.empty() && listed(*list, domain)) co_return Ok{};
  logging::warn(kTarget, "[appconfig/policy] 서브 도메인 정책 거부: domain={} allowed={}", domain, list->size());
  co_return std::unexpected(IpcError::validation_keyed("error.account.policy_sub_domain_denied"));
}

asio::awaitable<Ok> ensure_sub_account_hosts_allowed(db::pool::PoolHandle pool, std::string imap_host,
                                                     std::string smtp_host) {
  auto config = co_await resolved_appconfig(std::move(pool));
  if (!config) co_return Ok{};
  auto list = parse_allowlist(config->field_str("AppServiceSecondaryHosts"));
  if (!list) co_return Ok{};
  const std::string imap = trim_lower(imap_host);
  // An empty host is not checked, here or for SMTP below; only a host that is given must be
  // listed.
  if (!imap.empty() && !listed(*list, imap)) {
    logging::warn(kTarget, "[appconfig/policy] 서브 호스트 정책 거부: host={} kind=IMAP allowed={}", imap, list->size());
    co_return std::unexpected(IpcError::validation_keyed("error.account.policy_sub_host_denied"));
  }
  const std::string smtp = trim_lower(smtp_host);
  if (!smtp.empty() && !listed(*list, smtp)) {
    // SMTP has a second way to pass: with only imap.corp.com listed, smtp.corp.com is still
    // accepted if the configuration names it as the administrator's server. IMAP hosts have no
    // such exception.
    const std::string admin = admin_smtp(*config);
    if (admin.empty() || admin != smtp) {
      logging::warn(kTarget,
                    "[appconfig/policy] 서브 호스트 정책 거부: host={} kind=SMTP (allowlist·관리자 SMTP 모두 불일치) "
                    "allowed={}",
                    smtp, list->size());
      co_return std::unexpected(IpcError::validation_keyed("error.account.policy_sub_host_denied"));
    }
  }
  co_return Ok{};
}

AppPolicy app_policy(const std::optional<models::AppConfig>& config) {
  // The initialisers are positional, so their order must follow the members of AppPolicy. The last
  // one is false when the configuration is undecided, which tells the reader that the other values
  // are all defaults.
  return AppPolicy{value_or_default(config, "AllowMultipleAccounts"), value_or_default(config, "AllowEmailSync"),
                   value_or_default(config, "AllowCalendarSync"),     value_or_default(config, "AllowContactsSync"),
                   value_or_default(config, "AllowTasksSync"),        config.has_value()};
}

nlohmann::ordered_json to_json(const AppPolicy& p) {
  nlohmann::ordered_json out;
  out["multiple_accounts"] = p.multiple_accounts;
  out["email_sync"] = p.email_sync;
  out["calendar_sync"] = p.calendar_sync;
  out["contacts_sync"] = p.contacts_sync;
  out["tasks_sync"] = p.tasks_sync;
  out["resolved"] = p.resolved;
  return out;
}

}  // namespace brimlet::appconfig::policy
