#include "account/provisioning.h"

#include <nlohmann/json.hpp>

#include "appconfig/policy.h"
#include "appconfig/storage.h"
#include "json_input/json_input.h"

// The account side's questions are answered by the configuration subsystem, so that one implementation (and one
// comparison of addresses) decides every policy question.
namespace brimlet::account::provisioning {

asio::awaitable<DavCapability> dav_capability(db::pool::PoolHandle pool, std::string email) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return DavCapability{};
  auto raw = db::query_texts(conn->get(), "SELECT raw_json FROM app_configs WHERE email = ? ORDER BY is_applied DESC LIMIT 1",
                             email);
  if (!raw || raw->empty()) co_return DavCapability{};
  auto root = json_input::parse_or_discarded(raw->front());
  co_return DavCapability{appconfig::storage::has_dav_server_address(root, "AppCalDAVConfiguration"),
                          appconfig::storage::has_dav_server_address(root, "AppCardDAVConfiguration")};
}

asio::awaitable<std::optional<std::string>> resolved_appconfig(db::pool::PoolHandle pool) {
  auto config = co_await appconfig::policy::resolved_appconfig(std::move(pool));
  if (!config) co_return std::nullopt;
  co_return config->raw.dump();
}

std::vector<std::optional<bool>> field_bools(std::string_view raw_json, std::span<const std::string_view> keys) {
  appconfig::models::AppConfig config;
  config.raw = json_input::parse_or_discarded(raw_json);
  std::vector<std::optional<bool>> answers(keys.size());
  if (config.raw.is_discarded()) return answers;
  for (std::size_t i = 0; i < keys.size(); ++i) answers[i] = config.field_bool(keys[i]);
  return answers;
}

std::optional<bool> field_bool(std::string_view raw_json, std::string_view key) {
  return field_bools(raw_json, std::span<const std::string_view>(&key, 1)).front();
}

bool unknown_default(std::string_view key) { return appconfig::policy::unknown_default(key); }

asio::awaitable<bool> allows(db::pool::PoolHandle pool, std::string key) {
  return appconfig::policy::allows(std::move(pool), std::move(key));
}

asio::awaitable<std::expected<void, error::IpcError>> ensure_sub_account_domain_allowed(db::pool::PoolHandle pool,
                                                                                       std::string email) {
  return appconfig::policy::ensure_sub_account_domain_allowed(std::move(pool), std::move(email));
}

asio::awaitable<std::expected<void, error::IpcError>> ensure_sub_account_hosts_allowed(db::pool::PoolHandle pool,
                                                                                      std::string imap_host,
                                                                                      std::string smtp_host) {
  return appconfig::policy::ensure_sub_account_hosts_allowed(std::move(pool), std::move(imap_host),
                                                             std::move(smtp_host));
}

}  // namespace brimlet::account::provisioning
