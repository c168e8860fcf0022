#include "auth/rework/seams.h"

#include <mutex>

namespace brimlet::auth::rework::seams {
namespace {

error::IpcError not_installed(std::string_view what) {
  return error::IpcError::internal_with_detail("error.internal.unknown", std::string(what) + " is not available");
}

class NoTokenStore final : public TokenStore {
 public:
  asio::awaitable<std::expected<std::optional<std::string>, error::IpcError>> access_token(db::pool::PoolHandle,
                                                                                          std::string,
                                                                                          std::string service) override {
    co_return std::unexpected(not_installed("token store (" + service + ")"));
  }
};

class NoSubAppconfig final : public SubAppconfig {
 public:
  asio::awaitable<void> ensure_sub_appconfig_core(db::pool::PoolHandle, std::shared_ptr<platform::http::ZephHttpClient>,
                                                  std::string, std::string, std::optional<platform::AppHandle>) override {
    co_return;
  }
};

class NoFollowUps final : public IdentityFollowUps {
 public:
  asio::awaitable<Done> refresh_send_as(db::pool::PoolHandle, std::shared_ptr<platform::http::ZephHttpClient>,
                                        platform::AppHandle, std::string) override {
    co_return std::unexpected(not_installed("send-as cache"));
  }
  asio::awaitable<Done> sub_sync_run(db::pool::PoolHandle, std::shared_ptr<platform::http::ZephHttpClient>,
                                     platform::AppHandle, std::string) override {
    co_return std::unexpected(not_installed("sub-account settings sync"));
  }
  asio::awaitable<Done> sync_signatures(db::pool::PoolHandle, platform::AppHandle,
                                        std::shared_ptr<platform::http::ZephHttpClient>, std::string) override {
    co_return std::unexpected(not_installed("signature sync"));
  }
  asio::awaitable<std::expected<bool, error::IpcError>> sub_sync_is_target(db::pool::PoolHandle, std::string) override {
    co_return std::unexpected(not_installed("sub-account settings sync"));
  }
};

struct Slots {
  std::mutex mutex;
  std::shared_ptr<TokenStore> tokens = std::make_shared<NoTokenStore>();
  std::shared_ptr<SubAppconfig> sub = std::make_shared<NoSubAppconfig>();
  std::shared_ptr<IdentityFollowUps> follow = std::make_shared<NoFollowUps>();
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

void install_token_store(std::shared_ptr<TokenStore> store) {
  std::lock_guard lock(slots().mutex);
  slots().tokens = store ? std::move(store) : std::make_shared<NoTokenStore>();
}
void install_sub_appconfig(std::shared_ptr<SubAppconfig> ensure) {
  std::lock_guard lock(slots().mutex);
  slots().sub = ensure ? std::move(ensure) : std::make_shared<NoSubAppconfig>();
}
void install_identity_follow_ups(std::shared_ptr<IdentityFollowUps> follow_ups) {
  std::lock_guard lock(slots().mutex);
  slots().follow = follow_ups ? std::move(follow_ups) : std::make_shared<NoFollowUps>();
}
std::shared_ptr<TokenStore> token_store() {
  std::lock_guard lock(slots().mutex);
  return slots().tokens;
}
std::shared_ptr<SubAppconfig> sub_appconfig() {
  std::lock_guard lock(slots().mutex);
  return slots().sub;
}
std::shared_ptr<IdentityFollowUps> identity_follow_ups() {
  std::lock_guard lock(slots().mutex);
  return slots().follow;
}

}  // namespace brimlet::auth::rework::seams
