#pragma once
// Registration of an account with the backend: describe it, seal the description for the backend's key, post it,
// and store the backend token pair, the connection digest and the identity the account now uses. Registrations
// of one account run one at a time, so an older pair is never committed over a newer one.
#include <asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "account/main_resolver.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::auth::rework::register_account {

using account::main_resolver::RegisterMode;

struct RegisterOutcome {
  std::string access_sealed;
  std::string refresh_sealed;
  bool refresh_absent = false;  // the answer had no refresh token
  std::optional<std::string> connection_digest;
  RegisterMode mode = RegisterMode::Main;
};

// One attempt without storage.
asio::awaitable<std::expected<RegisterOutcome, error::IpcError>> register_account_inner(
    db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client, std::string account_id);

// A full registration with storage and status; true when the account registered as its own suite identity.
asio::awaitable<std::expected<bool, error::IpcError>> register_account_internal(
    db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client, std::string account_id);

asio::awaitable<void> write_register_status(db::pool::PoolHandle pool, std::string account_id, nlohmann::json value);
// The stored connection digest: none without a row or when the value is not a JSON string.
asio::awaitable<std::expected<std::optional<std::string>, error::IpcError>> resolve_connection_digest_of(
    db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::auth::rework::register_account
