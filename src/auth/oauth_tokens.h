#pragma once
// The OAuth token store as the mail side sees it: a usable access token for an account and service, and marking
// a token the server refused as expired. Refreshing needs the product backend, so the store is reached through a
// process-wide token source that the sign-in subsystem installs; until then every call fails with
// token_service_unavailable() and no token is ever invented.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::auth {

class OAuthTokenSource {
 public:
  virtual ~OAuthTokenSource() = default;
  // A usable access token, refreshed first when it is due; a transient refresh failure has the code NETWORK.
  virtual asio::awaitable<std::expected<std::string, error::IpcError>> get_valid_access_token(
      db::pool::PoolHandle pool, std::string account_id, std::string service) = 0;
  // Marks the stored token expired when it is still `refused_token`; a token already replaced stays as it is.
  virtual asio::awaitable<std::expected<void, error::IpcError>> force_expire_token_if_stale(
      db::pool::PoolHandle pool, std::string account_id, std::string service, std::string refused_token) = 0;
};

// The failure of every call while no token source is installed (INTERNAL, "error.internal.unknown").
error::IpcError token_service_unavailable();

// Replaces the process-wide source; nullptr puts the unavailable default back.
void install_token_source(std::shared_ptr<OAuthTokenSource> source);

asio::awaitable<std::expected<std::string, error::IpcError>> get_valid_access_token(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   std::string service);
asio::awaitable<std::expected<void, error::IpcError>> force_expire_token_if_stale(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 std::string service,
                                                                                 std::string refused_token);

}  // namespace brimlet::auth
