#pragma once
// The organisation's say over the client, always read from the main account's applied configuration whichever
// account a question concerns. Without a main account or an applied configuration every key takes its default;
// a policy question never fails for want of a configuration.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/models.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::appconfig::policy {

asio::awaitable<std::optional<models::AppConfig>> resolved_appconfig(db::pool::PoolHandle pool);
bool unknown_default(std::string_view key);
// The key's value on the record when it decides, else its default.
bool value_or_default(const std::optional<models::AppConfig>& config, std::string_view key);
asio::awaitable<bool> allows(db::pool::PoolHandle pool, std::string key);

// None: no restriction. Otherwise the ";"-separated entries, trimmed and lower-cased, empty ones dropped.
std::optional<std::vector<std::string>> parse_allowlist(const std::optional<std::string>& text);

asio::awaitable<std::expected<void, error::IpcError>> ensure_email_sync_allowed(db::pool::PoolHandle pool);
asio::awaitable<std::expected<void, error::IpcError>> ensure_sub_account_domain_allowed(db::pool::PoolHandle pool,
                                                                                       std::string email);
asio::awaitable<std::expected<void, error::IpcError>> ensure_sub_account_hosts_allowed(db::pool::PoolHandle pool,
                                                                                      std::string imap_host,
                                                                                      std::string smtp_host);

struct AppPolicy {
  bool multiple_accounts = false;
  bool email_sync = true;
  bool calendar_sync = true;
  bool contacts_sync = true;
  bool tasks_sync = true;
  bool resolved = false;
};
AppPolicy app_policy(const std::optional<models::AppConfig>& config);
nlohmann::ordered_json to_json(const AppPolicy& policy);

}  // namespace brimlet::appconfig::policy
