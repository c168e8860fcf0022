#include "account/provisioning.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "account/main_resolver.h"
#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::account::provisioning {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::appconfig::policy";
using Json = nlohmann::json;

std::string trim_lower(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  std::string out(text.substr(first, last - first + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool names_server(const Json& root, const char* member) {
  auto it = root.find(member);
  if (it == root.end() || !it->is_object()) return false;
  auto address = it->find("ServerAddress");
  return address != it->end() && address->is_string() && !trim_lower(address->get<std::string>()).empty();
}

// The list items of a ";"-separated policy text; none means every value is allowed.
std::optional<std::set<std::string>> allow_list(const Json& root, const char* member) {
  auto it = root.find(member);
  if (it == root.end() || !it->is_string()) return std::nullopt;
  std::set<std::string> items;
  std::string_view text = it->get_ref<const std::string&>();
  while (true) {
    auto cut = text.find(';');
    auto item = trim_lower(text.substr(0, cut));
    if (!item.empty()) items.insert(item);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  if (items.empty() || (items.size() == 1 && items.contains("*"))) return std::nullopt;
  return items;
}

Json parse_object(const std::optional<std::string>& raw) {
  if (!raw) return Json();
  auto parsed = json_input::parse_or_discarded(*raw);
  return parsed.is_object() ? parsed : Json();
}

}  // namespace

asio::awaitable<DavCapability> dav_capability(db::pool::PoolHandle pool, std::string email) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return DavCapability{};
  auto raw = db::query_texts(conn->get(), "SELECT raw_json FROM app_configs WHERE email = ? ORDER BY is_applied DESC LIMIT 1",
                             email);
  if (!raw || raw->empty()) co_return DavCapability{};
  auto root = json_input::parse_or_discarded(raw->front());
  if (!root.is_object()) co_return DavCapability{};
  co_return DavCapability{names_server(root, "AppCalDAVConfiguration"), names_server(root, "AppCardDAVConfiguration")};
}

asio::awaitable<std::optional<std::string>> resolved_appconfig(db::pool::PoolHandle pool) {
  auto email = co_await main_resolver::current_main_email(pool);
  if (!email) {
    logging::warn(kTarget, "[appconfig] main 계정 조회 실패: {}", email.error());
    co_return std::nullopt;
  }
  if (!*email) co_return std::nullopt;
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kTarget, "[appconfig] 적용 설정 조회 실패: {}", conn.error().text());
    co_return std::nullopt;
  }
  auto raw = db::query_texts(conn->get(),
                             "SELECT raw_json FROM app_configs WHERE email = ? COLLATE NOCASE AND is_applied = 1 LIMIT 1",
                             **email);
  if (!raw) {
    logging::warn(kTarget, "[appconfig] 적용 설정 조회 실패: {}", raw.error().text());
    co_return std::nullopt;
  }
  if (raw->empty()) co_return std::nullopt;
  co_return raw->front();
}

std::optional<bool> field_bool(std::string_view raw_json, std::string_view key) {
  auto root = json_input::parse_or_discarded(raw_json);
  if (!root.is_object()) return std::nullopt;
  auto it = root.find(key);
  if (it == root.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    return text == "1" || text == "true";
  }
  return std::nullopt;
}

bool unknown_default(std::string_view key) {
  if (key == "AllowEmailSync" || key == "AllowCalendarSync" || key == "AllowContactsSync" || key == "AllowTasksSync")
    return true;
  if (key == "AllowMultipleAccounts") return false;
  logging::warn(kTarget, "[appconfig] 알 수 없는 정책 키 기본값 true: {}", key);
  return true;
}

asio::awaitable<bool> allows(db::pool::PoolHandle pool, std::string key) {
  auto raw = co_await resolved_appconfig(std::move(pool));
  if (raw) {
    if (auto decided = field_bool(*raw, key)) co_return *decided;
  }
  co_return unknown_default(key);
}

asio::awaitable<std::expected<void, error::IpcError>> ensure_sub_account_domain_allowed(db::pool::PoolHandle pool,
                                                                                       std::string email) {
  auto root = parse_object(co_await resolved_appconfig(std::move(pool)));
  if (!root.is_object()) co_return std::expected<void, error::IpcError>{};
  auto allowed = allow_list(root, "AppSecondaryEmailDomains");
  if (!allowed) co_return std::expected<void, error::IpcError>{};
  auto at = email.rfind('@');
  auto domain = at == std::string::npos ? std::string() : trim_lower(std::string_view(email).substr(at + 1));
  if (domain.empty() || !allowed->contains(domain)) {
    logging::warn(kTarget, "[appconfig] 서브 계정 도메인 정책 거부 domain={}", domain);
    co_return std::unexpected(error::IpcError::validation("error.account.policy_sub_domain_denied"));
  }
  co_return std::expected<void, error::IpcError>{};
}

asio::awaitable<std::expected<void, error::IpcError>> ensure_sub_account_hosts_allowed(db::pool::PoolHandle pool,
                                                                                      std::string imap_host,
                                                                                      std::string smtp_host) {
  auto root = parse_object(co_await resolved_appconfig(std::move(pool)));
  if (!root.is_object()) co_return std::expected<void, error::IpcError>{};
  auto allowed = allow_list(root, "AppServiceSecondaryHosts");
  if (!allowed) co_return std::expected<void, error::IpcError>{};
  std::string main_smtp;
  if (auto smtp = root.find("AppSMTPConfiguration"); smtp != root.end() && smtp->is_object()) {
    if (auto address = smtp->find("ServerAddress"); address != smtp->end() && address->is_string())
      main_smtp = trim_lower(address->get<std::string>());
  }
  const auto imap = trim_lower(imap_host), smtp = trim_lower(smtp_host);
  const bool imap_ok = imap.empty() || allowed->contains(imap);
  const bool smtp_ok = smtp.empty() || allowed->contains(smtp) || smtp == main_smtp;
  if (!imap_ok || !smtp_ok) {
    logging::warn(kTarget, "[appconfig] 서브 계정 호스트 정책 거부 imap={} smtp={}", imap, smtp);
    co_return std::unexpected(error::IpcError::validation("error.account.policy_sub_host_denied"));
  }
  co_return std::expected<void, error::IpcError>{};
}

}  // namespace brimlet::account::provisioning
