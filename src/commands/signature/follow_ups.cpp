/*
 * Wraps the identity follow-ups already installed and replaces one of them. Installing puts a
 * SignatureFollowUps around the current object; from then on the signature step runs
 * sync_signatures_internal, while the other calls go to the wrapped object and return its result
 * unchanged.
 */
#include "commands/signature/follow_ups.h"

#include "auth/rework/seams.h"
#include "commands/signature/bodies.h"

namespace brimlet::commands::signature {
namespace {

namespace seams = auth::rework::seams;

class SignatureFollowUps final : public seams::IdentityFollowUps {
 public:
  explicit SignatureFollowUps(std::shared_ptr<seams::IdentityFollowUps> before) : before_(std::move(before)) {}

  asio::awaitable<Done> refresh_send_as(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
                                        platform::AppHandle app, std::string account_id) override {
    auto done = co_await before_->refresh_send_as(std::move(pool), std::move(client), std::move(app),
                                                  std::move(account_id));
    co_return done;
  }
  asio::awaitable<Done> sub_sync_run(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
                                     platform::AppHandle app, std::string account_id) override {
    auto done = co_await before_->sub_sync_run(std::move(pool), std::move(client), std::move(app),
                                               std::move(account_id));
    co_return done;
  }
  // Does not call before_, so a signature step installed earlier no longer runs once this wrapper
  // is in place.
  asio::awaitable<Done> sync_signatures(db::pool::PoolHandle pool, platform::AppHandle app,
                                        std::shared_ptr<platform::http::ZephHttpClient> client,
                                        std::string account_id) override {
    // The moves are in the order pool, app, client, which differs from the parameter order; the
    // context then owns all three for the length of the synchronisation.
    ServerContext ctx{std::move(pool), std::move(app), std::move(client)};
    auto done = co_await sync_signatures_internal(std::move(ctx), std::move(account_id));
    co_return done;
  }
  asio::awaitable<std::expected<bool, error::IpcError>> sub_sync_is_target(db::pool::PoolHandle pool,
                                                                            std::string account_id) override {
    auto target = co_await before_->sub_sync_is_target(std::move(pool), std::move(account_id));
    co_return target;
  }

 private:
  // Must not be null: the three forwarding overrides call through it unchecked.
  std::shared_ptr<seams::IdentityFollowUps> before_;
};

}  // namespace

void install_signature_follow_up() {
  // The current follow-ups are fetched as the constructor's argument, so they are captured before
  // the wrapper takes their place.
  seams::install_identity_follow_ups(std::make_shared<SignatureFollowUps>(seams::identity_follow_ups()));
}

}  // namespace brimlet::commands::signature
