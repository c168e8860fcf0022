#pragma once
// Reading and writing accounts with their server settings.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "account/models.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::account::manager {

template <typename T>
using Result = std::expected<T, error::IpcError>;

asio::awaitable<Result<models::Account>> get_account(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<Result<std::optional<models::ServerConfig>>> get_server_config(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string server_type);
// Main account first, then by creation time.
asio::awaitable<Result<std::vector<models::Account>>> list_accounts(db::pool::PoolHandle pool);

// Creates the account, its two server rows and its two encrypted credentials in one write transaction.
asio::awaitable<Result<models::Account>> add_account_internal(db::pool::PoolHandle pool,
                                                              models::CreateAccountRequest request, bool main);

// The policy gates for a sub account, then the creation with the main flag off.
asio::awaitable<Result<models::Account>> add_account(db::pool::PoolHandle pool, models::CreateAccountRequest request);

}  // namespace brimlet::account::manager
