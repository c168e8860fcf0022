/*
 * Connects the alias caches to the program's background work. install_send_as_refreshes fills the
 * refresh slots of the sync neighbours and wraps the current sign-in follow-ups in an object that
 * supplies the alias refresh and forwards the rest. refresh_all_on_boot walks the accounts once,
 * those with their own identity before the Gmail ones. Both lead to the same cache refresh
 * functions; they differ in who starts them and in what becomes of an error.
 */
#include "commands/send_as/install.h"

#include "account/main_resolver.h"
#include "auth/rework/seams.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/send_as/cache/cache.h"
#include "sync/neighbours.h"

namespace brimlet::commands::send_as {
namespace {

namespace cache = brimlet::mail::send_as::cache;
namespace seams = auth::rework::seams;
using Done = std::expected<void, std::string>;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::send_as";

brimlet::mail::send_as::service::MailboxContext backend_context(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app) {
  return {std::move(pool), platform::http::ZephHttpClient::shared(), std::move(app)};
}

// Reads the whole id list before returning, so the connection taken here is not held while the
// accounts are refreshed. Oldest accounts come first.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> gmail_account_ids(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto ids = db::query_texts(conn->get(), "SELECT id FROM accounts WHERE provider = 'gmail' ORDER BY created_at");
  if (!ids) co_return std::unexpected(ids.error().text());
  co_return std::move(*ids);
}

}  // namespace

// The two lookups fail differently. If the own-identity accounts cannot be read, that is logged
// and the Gmail accounts still get their turn; if the Gmail ids cannot be read, that error is the
// function's result.
asio::awaitable<Done> refresh_all_on_boot(db::pool::PoolHandle pool, platform::AppHandle app) {
  auto own = co_await account::main_resolver::own_identity_account_ids(pool);
  if (own) {
    // The result is dropped on purpose, so one account's failure neither stops the loop nor
    // changes the result. Pool and app are copied in each round because the next one needs them
    // again.
    for (const auto& id : *own) (void)co_await cache::zeph::refresh(backend_context(pool, app), id);
  } else {
    logging::warn(kTarget, "[send_as] boot refresh: 계정 조회 실패: {}", own.error().display());
  }
  auto gmail = co_await gmail_account_ids(pool);
  if (!gmail) co_return std::unexpected(gmail.error());
  for (const auto& id : *gmail) (void)co_await cache::gmail::refresh(pool, app, id);
  co_return Done{};
}

namespace {

// Replaces one step of the sign-in follow-ups and leaves the others to the object that was
// installed before.
class SendAsFollowUps final : public seams::IdentityFollowUps {
  using Done2 = seams::IdentityFollowUps::Done;

 public:
  explicit SendAsFollowUps(std::shared_ptr<seams::IdentityFollowUps> before) : before_(std::move(before)) {}
  // Answered here alone; the earlier object's refresh_send_as is not called.
  asio::awaitable<Done2> refresh_send_as(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
                                         platform::AppHandle app, std::string account_id) override {
    auto refreshed = co_await cache::zeph::refresh({std::move(pool), std::move(client), std::move(app)}, account_id);
    if (!refreshed) co_return std::unexpected(refreshed.error());
    co_return Done2{};
  }
  asio::awaitable<Done2> sub_sync_run(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
                                      platform::AppHandle app, std::string account_id) override {
    auto done = co_await before_->sub_sync_run(std::move(pool), std::move(client), std::move(app), std::move(account_id));
    co_return done;
  }
  asio::awaitable<Done2> sync_signatures(db::pool::PoolHandle pool, platform::AppHandle app,
                                         std::shared_ptr<platform::http::ZephHttpClient> client,
                                         std::string account_id) override {
    auto done = co_await before_->sync_signatures(std::move(pool), std::move(app), std::move(client),
                                                  std::move(account_id));
    co_return done;
  }
  asio::awaitable<std::expected<bool, error::IpcError>> sub_sync_is_target(db::pool::PoolHandle pool,
                                                                            std::string account_id) override {
    auto target = co_await before_->sub_sync_is_target(std::move(pool), std::move(account_id));
    co_return target;
  }

 private:
  // Shared ownership keeps the earlier follow-ups alive after this object has taken their place.
  // The forwarding methods dereference it unchecked, so it must not be null when they run.
  std::shared_ptr<seams::IdentityFollowUps> before_;
};

}  // namespace

// Run this after the follow-ups that provide sub-sync and signatures are installed, because the
// wrapper captures whatever is current at this moment. A second run would wrap the first wrapper
// and add one more hop to each forwarded call.
void install_send_as_refreshes(platform::AppHandle app) {
  auto& n = sync::neighbours::get();
  // This slot's signature has no app handle, so the lambda keeps its own copy. The copy lives in
  // the stored function and is read when the coroutine body starts, so the slot must stay in place
  // until then.
  n.zeph_send_as_refresh = [app](db::pool::PoolHandle pool, std::string account_id) -> asio::awaitable<Done> {
    auto refreshed = co_await cache::zeph::refresh(backend_context(std::move(pool), app), std::move(account_id));
    if (!refreshed) co_return std::unexpected(refreshed.error().display());
    co_return Done{};
  };
  // Here the caller brings the app handle, which may be absent, so nothing is captured.
  n.gmail_send_as_refresh = [](db::pool::PoolHandle pool, sync::neighbours::OptApp app,
                               std::string account_id) -> asio::awaitable<Done> {
    auto refreshed = co_await cache::gmail::refresh(std::move(pool), std::move(app), std::move(account_id));
    if (!refreshed) co_return std::unexpected(refreshed.error().display());
    co_return Done{};
  };
  // The argument is evaluated first, so the old follow-ups are fetched before the new object
  // replaces them.
  seams::install_identity_follow_ups(std::make_shared<SendAsFollowUps>(seams::identity_follow_ups()));
}

}  // namespace brimlet::commands::send_as
