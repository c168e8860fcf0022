#pragma once
// What the backend session needs of subsystems that are built later, as interfaces installed at start by the
// subsystem that owns them. Until one is installed its default answers honestly: the suite token read and the
// follow-ups fail with an error (which their callers log and pass over), and the ensure step does nothing.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::auth::rework::seams {

// The token store of the sign-in subsystem: the stored access token of an account and service, or none.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual asio::awaitable<std::expected<std::optional<std::string>, error::IpcError>> access_token(
      db::pool::PoolHandle pool, std::string account_id, std::string service) = 0;
};

// Fetches and stores a sub account's own provisioning configuration when none is stored.
class SubAppconfig {
 public:
  virtual ~SubAppconfig() = default;
  virtual asio::awaitable<void> ensure_sub_appconfig_core(db::pool::PoolHandle pool,
                                                          std::shared_ptr<platform::http::ZephHttpClient> client,
                                                          std::string account_id, std::string email,
                                                          std::optional<platform::AppHandle> app) = 0;
};

// The server-side data that belong to an account with its own identity: sender identities, synced settings of a
// sub account, signatures.
class IdentityFollowUps {
 public:
  virtual ~IdentityFollowUps() = default;
  using Done = std::expected<void, error::IpcError>;
  virtual asio::awaitable<Done> refresh_send_as(db::pool::PoolHandle pool,
                                                std::shared_ptr<platform::http::ZephHttpClient> client,
                                                platform::AppHandle app, std::string account_id) = 0;
  virtual asio::awaitable<Done> sub_sync_run(db::pool::PoolHandle pool,
                                             std::shared_ptr<platform::http::ZephHttpClient> client,
                                             platform::AppHandle app, std::string account_id) = 0;
  virtual asio::awaitable<Done> sync_signatures(db::pool::PoolHandle pool, platform::AppHandle app,
                                                std::shared_ptr<platform::http::ZephHttpClient> client,
                                                std::string account_id) = 0;
  virtual asio::awaitable<std::expected<bool, error::IpcError>> sub_sync_is_target(db::pool::PoolHandle pool,
                                                                                    std::string account_id) = 0;
};

// nullptr puts the default back.
void install_token_store(std::shared_ptr<TokenStore> store);
void install_sub_appconfig(std::shared_ptr<SubAppconfig> ensure);
void install_identity_follow_ups(std::shared_ptr<IdentityFollowUps> follow_ups);

std::shared_ptr<TokenStore> token_store();
std::shared_ptr<SubAppconfig> sub_appconfig();
std::shared_ptr<IdentityFollowUps> identity_follow_ups();

}  // namespace brimlet::auth::rework::seams
