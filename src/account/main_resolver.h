#pragma once
// The one way to find the main account and an account's backend registration identity.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::account::main_resolver {

template <typename T>
using Result = std::expected<T, error::IpcError>;

asio::awaitable<Result<std::optional<std::string>>> current_main(db::pool::PoolHandle pool);
asio::awaitable<Result<std::optional<std::string>>> current_main_email(db::pool::PoolHandle pool);
// "self" or "main".
asio::awaitable<Result<std::string>> register_identity_for(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string provider, bool is_main);

}  // namespace brimlet::account::main_resolver
