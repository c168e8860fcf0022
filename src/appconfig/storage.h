#pragma once
// The organisation's provisioning configurations, stored per address and configuration id, exactly one applied
// per address. Addresses are compared exactly here; callers pass an account's address in one consistent form.
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "appconfig/models.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::appconfig::storage {

template <typename T>
using Result = std::expected<T, error::IpcError>;

struct Unguarded {};
// Store only while this account still exists with this address.
struct SubAccount {
  std::string account_id;
};
// Store only when some account has the address, or no main account exists yet.
struct KnownOrFirstAccount {};
using SaveGuard = std::variant<Unguarded, SubAccount, KnownOrFirstAccount>;

// The entry list of an answer: "data" -> "appconfig" (or "appconfig" at the top without "data"), non-empty.
const nlohmann::json* entry_list(const nlohmann::json& document);

// True when the entries were stored and committed; false when the answer had none or the guard refused.
asio::awaitable<Result<bool>> save_response_guarded(SaveGuard guard, db::pool::PoolHandle pool, std::string email,
                                                    nlohmann::json document);
asio::awaitable<Result<bool>> save_response(db::pool::PoolHandle pool, std::string email, nlohmann::json document);

// Makes the entry the applied one of the address; run inside an open write transaction.
db::DbResult<void> apply_in(db::Connection& conn, const std::string& email, std::int64_t appconfig_id);
// The existence check and the switch in one IMMEDIATE transaction: NOT_FOUND "error.appconfig.not_found".
asio::awaitable<Result<void>> set_applied(db::pool::PoolHandle pool, std::string email, std::int64_t appconfig_id);

asio::awaitable<Result<std::optional<models::AppConfig>>> get_applied(db::pool::PoolHandle pool, std::string email);
// Applied first, then by ascending id.
asio::awaitable<Result<std::vector<models::AppConfig>>> list_for(db::pool::PoolHandle pool, std::string email);

bool has_dav_server_address(const nlohmann::json& entry, std::string_view member);
// "AppEnterpriseServerAddr" of the first entry, trimmed; none when missing or blank.
std::optional<std::string> enterprise_server_addr(const nlohmann::json& document);

}  // namespace brimlet::appconfig::storage
