#pragma once
// The one way to find the main account and an account's backend registration identity.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::account::main_resolver {

template <typename T>
using Result = std::expected<T, error::IpcError>;

asio::awaitable<Result<std::optional<std::string>>> current_main(db::pool::PoolHandle pool);
asio::awaitable<Result<std::optional<std::string>>> current_main_email(db::pool::PoolHandle pool);
struct MainIdEmail {
  std::string id;
  std::string email;
};
asio::awaitable<Result<std::optional<MainIdEmail>>> current_main_id_email(db::pool::PoolHandle pool);

// How an account registers with the backend: as the main account (also any account while there is none), as a
// suite sub account with its own identity, or attached to the main account.
enum class RegisterMode { Main, OwnSub, AttachToMain };
std::string_view register_mode_name(RegisterMode mode) noexcept;
asio::awaitable<Result<RegisterMode>> register_identity_mode(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string provider);
// The e-mail whose provisioning configuration governs the account: the main account's, unless there is none or
// the account is the main account.
asio::awaitable<Result<std::string>> resolve_app_config_email(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string email);
// The main account, or a suite sub account registered as itself; false for an unknown id.
asio::awaitable<Result<bool>> has_own_server_identity(db::pool::PoolHandle pool, std::string account_id);
// The accounts with their own identity: the main account first, then by creation time.
asio::awaitable<Result<std::vector<std::string>>> own_identity_account_ids(db::pool::PoolHandle pool);

// The gates: VALIDATION "error.account.main_only" unless the account is the main account (ensure_main) or has its
// own identity (ensure_own_identity), NOT_FOUND "error.account.not_found" for an id that names no account;
// VALIDATION "error.account.main_exists" when a main account exists.
asio::awaitable<Result<void>> ensure_main(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<Result<void>> ensure_own_identity(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<Result<void>> ensure_no_main(db::pool::PoolHandle pool);
// The main account for the sign-in screen decision. Accounts left without a main account are only reported in the
// log: none is ever promoted, the user signs in again.
asio::awaitable<Result<std::optional<std::string>>> current_main_for_session(db::pool::PoolHandle pool);

// "self" or "main".
asio::awaitable<Result<std::string>> register_identity_for(db::pool::PoolHandle pool, std::string account_id,
                                                          std::string provider, bool is_main);

}  // namespace brimlet::account::main_resolver
