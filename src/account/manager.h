#pragma once
// Reading and writing accounts with their server settings.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// VALIDATION "error.validation.invalid_host" with the field name as detail when `host` is no name or address a
// connection could use (form_text::host_is_storable): such a host is never stored for later connections.
std::optional<error::IpcError> invalid_host(std::string_view field, std::string_view host);

// Creates the account, its two server rows and its two encrypted credentials in one write transaction, after
// invalid_host() passed both hosts.
asio::awaitable<Result<models::Account>> add_account_internal(db::pool::PoolHandle pool,
                                                              models::CreateAccountRequest request, bool main);

// The policy gates for a sub account, then the creation with the main flag off.
asio::awaitable<Result<models::Account>> add_account(db::pool::PoolHandle pool, models::CreateAccountRequest request);

struct ServerFieldValues {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> security;
  std::optional<std::string> username;
};
asio::awaitable<Result<void>> update_server_fields(db::pool::PoolHandle pool, std::string account_id,
                                                   std::string server_type, std::string now, ServerFieldValues values);

struct UpdateOutcome {
  models::Account account;
  bool imap_server_changed = false;  // host, port, security or user name of the incoming server
  bool imap_password_changed = false;
  bool smtp_password_changed = false;
  bool display_name_changed = false;  // the request carried a name, or a colour
  bool color_changed = false;
};
// Each present field is its own statement: a failure leaves the earlier fields written. A present host that
// invalid_host() refuses stops the request before anything is written.
asio::awaitable<Result<UpdateOutcome>> update_account(db::pool::PoolHandle pool, std::string account_id,
                                                      models::UpdateAccountRequest request);

// Deletes the account and what no cascade reaches, in one transaction; an unknown id is a success. Stops no
// service, refuses nothing and emits nothing: callers do.
asio::awaitable<Result<void>> delete_account(db::pool::PoolHandle pool, std::string account_id);

enum class GrantMainOutcome { AlreadyExists, GrantedFirst, GrantedRecovery, NotFound };
// Makes the account the main account when there is none; a Gmail account is refused
// (VALIDATION "error.auth.gmail_main_not_supported").
asio::awaitable<Result<GrantMainOutcome>> grant_main_if_absent(db::pool::PoolHandle pool, std::string account_id);

asio::awaitable<Result<void>> set_default_account(db::pool::PoolHandle pool, std::string account_id);

// True when the stored URL changed, false when it already was `url` (nothing written). Emits nothing: callers
// decide from the answer whether the account list changed.
asio::awaitable<Result<bool>> set_avatar_url(db::pool::PoolHandle pool, std::string account_id,
                                             std::optional<std::string> url);

}  // namespace brimlet::account::manager
