#pragma once
// What this subsystem needs of the stored provisioning configurations (the `app_configs` rows written by the
// configuration subsystem): the organisation's policy answers and whether an account has DAV servers. Reads only.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::account::provisioning {

struct DavCapability {
  bool caldav = false;
  bool carddav = false;
};
// Never fails: an absent or unreadable configuration answers false and false.
asio::awaitable<DavCapability> dav_capability(db::pool::PoolHandle pool, std::string email);

// The applied configuration of the main account's e-mail as its raw JSON text; none when there is no main account,
// no applied configuration or a read fails (logged).
asio::awaitable<std::optional<std::string>> resolved_appconfig(db::pool::PoolHandle pool);

// A boolean key of the configuration: JSON true/false, or the texts "1"/"true"; none when undecided.
std::optional<bool> field_bool(std::string_view raw_json, std::string_view key);
// field_bool for several keys of one text, which is parsed once.
std::vector<std::optional<bool>> field_bools(std::string_view raw_json, std::span<const std::string_view> keys);
bool unknown_default(std::string_view key);
asio::awaitable<bool> allows(db::pool::PoolHandle pool, std::string key);

// The sub-account gates: VALIDATION refusals when the configuration lists the allowed domains or hosts.
asio::awaitable<std::expected<void, error::IpcError>> ensure_sub_account_domain_allowed(db::pool::PoolHandle pool,
                                                                                       std::string email);
asio::awaitable<std::expected<void, error::IpcError>> ensure_sub_account_hosts_allowed(db::pool::PoolHandle pool,
                                                                                      std::string imap_host,
                                                                                      std::string smtp_host);

}  // namespace brimlet::account::provisioning
