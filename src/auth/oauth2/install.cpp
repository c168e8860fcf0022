/*
 * Adapts the token store's free functions to two interfaces and registers one shared object for
 * each. The adapters keep no state: pool, account and service come with the call. One side can
 * obtain a valid token or have a refused one expired, while the other only reads what is stored.
 */
#include "auth/oauth2/install.h"

#include "auth/biz_runtime.h"
#include "auth/oauth2/valid_token.h"
#include "auth/oauth_tokens.h"
#include "auth/rework/seams.h"

namespace brimlet::auth::oauth2 {
namespace {

class StoreTokenSource final : public OAuthTokenSource {
 public:
  asio::awaitable<std::expected<std::string, error::IpcError>> get_valid_access_token(db::pool::PoolHandle pool,
                                                                                     std::string account_id,
                                                                                     std::string service) override {
    // The handle is looked up on each call, not at installation, so one stored after
    // install_token_services is still used; until then an empty optional is passed on.
    co_return co_await oauth2::get_valid_access_token(std::move(pool), biz_runtime::app_handle(),
                                                      std::move(account_id), std::move(service));
  }
  asio::awaitable<std::expected<void, error::IpcError>> force_expire_token_if_stale(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   std::string service,
                                                                                   std::string refused_token) override {
    std::optional<std::string> refused;
    // An empty string stands for "no particular token was refused" and is passed on as an empty
    // optional, not as a token of length zero.
    if (!refused_token.empty()) refused = std::move(refused_token);
    co_return co_await oauth2::force_expire_token_if_stale(std::move(pool), std::move(account_id), std::move(service),
                                                           std::move(refused));
  }
};

class StoredTokenRead final : public rework::seams::TokenStore {
 public:
  asio::awaitable<std::expected<std::optional<std::string>, error::IpcError>> access_token(
      db::pool::PoolHandle pool, std::string account_id, std::string service) override {
    auto stored = co_await get_oauth_token(std::move(pool), std::move(account_id), std::move(service));
    if (!stored) co_return std::unexpected(stored.error());
    // Having no stored token is a success with an empty optional, distinct from a failed read.
    if (!*stored) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{std::move((*stored)->access_token)};
  }
};

}  // namespace

void install_token_services() {
  install_token_source(std::make_shared<StoreTokenSource>());
  rework::seams::install_token_store(std::make_shared<StoredTokenRead>());
}

}  // namespace brimlet::auth::oauth2
