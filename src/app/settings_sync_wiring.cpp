/*
 * Fills the settings hooks, the sync neighbours and the identity follow-ups with callbacks around
 * one shared orchestrator. Account pulls and sweeps go through that orchestrator, while
 * sub-account pushes and runs go to sub_sync with a context built for each call. The callbacks
 * hold their own copies of the orchestrator, pool or app handle and never refer back to the
 * AppState. The state's pool, HTTP client and app handle must therefore be set before the
 * installation, since a later change to them is not seen here.
 */
#include "app/settings_sync_wiring.h"

#include "auth/rework/seams.h"
#include "platform/http/endpoints.h"
#include "rt/task.h"
#include "settings/orchestrator.h"
#include "settings/sub_sync.h"
#include "settings/sync_hooks.h"
#include "sync/neighbours.h"

namespace brimlet::app {
namespace {

namespace seams = auth::rework::seams;
namespace sub_sync = settings::sub_sync;
using settings::orchestrator::SettingsSyncOrchestrator;

sub_sync::RunContext sub_context(db::pool::PoolHandle pool, platform::AppHandle app) {
  // The transport context is made while pool and app are still intact; both are moved only into
  // the returned RunContext, so the order matters.
  auto transport = std::make_shared<settings::sync_client::ZephSubSettingsTransport>(
      settings::sync_client::program_transport_context(pool, app));
  return sub_sync::RunContext{std::move(pool), std::move(transport), std::move(app)};
}

// Keeps order and duplicates, and an empty list gives no targets. A name other than the two
// account fields is taken as a setting key without a check: {"accountName", "x"} becomes
// account_name() and setting("x").
std::vector<sub_sync::LocalTarget> targets_of(const std::vector<std::string>& fields) {
  std::vector<sub_sync::LocalTarget> out;
  for (const auto& field : fields) {
    if (field == "accountName") out.push_back(sub_sync::LocalTarget::account_name());
    else if (field == "accountColor") out.push_back(sub_sync::LocalTarget::account_color());
    else out.push_back(sub_sync::LocalTarget::setting(field));
  }
  return out;
}

// The sub-account members of the own-identity follow-ups; the others go to what was installed before.
class SettingsFollowUps final : public seams::IdentityFollowUps {
 public:
  explicit SettingsFollowUps(std::shared_ptr<seams::IdentityFollowUps> before) : before_(std::move(before)) {}

  asio::awaitable<Done> refresh_send_as(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
                                        platform::AppHandle app, std::string account_id) override {
    auto done = co_await before_->refresh_send_as(std::move(pool), std::move(client), std::move(app),
                                                  std::move(account_id));
    co_return done;
  }
  asio::awaitable<Done> sub_sync_run(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
                                     platform::AppHandle app, std::string account_id) override {
    // Unlike sub_context, this sends through the client the caller handed in. Pool and app are
    // copied here because the RunContext below takes the originals.
    auto transport = std::make_shared<settings::sync_client::ZephSubSettingsTransport>(
        settings::sync_client::TransportContext{pool, std::move(client), app, platform::http::backend_endpoints().api_base});
    sub_sync::RunContext ctx{std::move(pool), std::move(transport), std::move(app)};
    auto ran = co_await sub_sync::run(std::move(ctx), std::move(account_id));
    co_return ran;
  }
  asio::awaitable<Done> sync_signatures(db::pool::PoolHandle pool, platform::AppHandle app,
                                        std::shared_ptr<platform::http::ZephHttpClient> client,
                                        std::string account_id) override {
    auto done = co_await before_->sync_signatures(std::move(pool), std::move(app), std::move(client),
                                                  std::move(account_id));
    co_return done;
  }
  asio::awaitable<std::expected<bool, error::IpcError>> sub_sync_is_target(db::pool::PoolHandle pool,
                                                                            std::string account_id) override {
    auto target = co_await sub_sync::is_target(std::move(pool), std::move(account_id));
    co_return target;
  }

 private:
  // Called without a null check, so follow-ups must already be installed when this wrapper is
  // built.
  std::shared_ptr<seams::IdentityFollowUps> before_;
};

}  // namespace

void install_settings_sync(AppState& state) {
  auto transport = std::make_shared<settings::sync_client::ZephSettingsTransport>(
      settings::sync_client::TransportContext{state.pool, state.http, state.app_handle,
                                              platform::http::backend_endpoints().api_base});
  auto orchestrator = std::make_shared<SettingsSyncOrchestrator>(state.pool, std::move(transport), state.app_handle,
                                                                 rt::process_executor());
  // Copied, not moved: the callbacks below share the same orchestrator.
  state.settings_sync = orchestrator;

  settings::sync_hooks::Hooks hooks;
  // The account id is ignored, as the push is always for the main account. It runs detached, so
  // the caller neither waits for it nor learns its result.
  hooks.queue_push_for_main = [pool = state.pool, orchestrator](const std::string&, const std::string& context) {
    rt::spawn_detached(settings::orchestrator::queue_push_for_main(pool, orchestrator, context), "settings push");
  };
  hooks.queue_sub_push = [pool = state.pool, app = state.app_handle](const std::string& account_id,
                                                                      const std::string& context,
                                                                      std::vector<std::string> fields) {
    sub_sync::queue_push(sub_context(pool, app), account_id, context, targets_of(fields));
  };
  // The task starts only when awaited and account_id is a reference, so the caller must keep the
  // string alive until then.
  hooks.is_sub_target = [](db::pool::PoolHandle pool,
                           const std::string& account_id) -> asio::awaitable<settings::SettingsResult<bool>> {
    auto target = co_await sub_sync::is_target(std::move(pool), account_id);
    co_return target;
  };
  hooks.do_pull = [orchestrator](const std::string& account_id) -> asio::awaitable<settings::SettingsResult<void>> {
    auto pulled = co_await orchestrator->prepare_favorite_migration(account_id);
    co_return pulled;
  };
  // The captured orchestrator lives in the closure, not in the coroutine frame, so the installed
  // hook must outlive a pull that has yet to start.
  hooks.run_pull = [orchestrator](const std::string& account_id) -> asio::awaitable<settings::SettingsResult<void>> {
    auto pulled = co_await orchestrator->run_pull(account_id);
    co_return pulled;
  };
  // The pool comes from the caller, the app handle from the installation.
  hooks.sub_pull = [app = state.app_handle](db::pool::PoolHandle pool,
                                            const std::string& account_id) -> asio::awaitable<settings::SettingsResult<void>> {
    auto ran = co_await sub_sync::run(sub_context(pool, app), account_id);
    co_return ran;
  };
  settings::sync_hooks::install(std::move(hooks));

  // A shared table that other installers also fill; only the three settings members are set here.
  auto& n = sync::neighbours::get();
  n.settings_run_pull = [orchestrator](std::string account_id) -> sync::neighbours::Outcome<void> {
    auto pulled = co_await orchestrator->run_pull(std::move(account_id));
    // Neighbours carry errors as plain text, so only the message of a failed pull goes on.
    if (!pulled) co_return std::unexpected(pulled.error().message);
    co_return std::expected<void, std::string>{};
  };
  n.settings_sweep_pending_push = [orchestrator](std::string account_id, std::string reason) -> asio::awaitable<void> {
    co_await orchestrator->sweep_pending_push(std::move(account_id), std::move(reason));
  };
  n.settings_sweep_for_main = [orchestrator](db::pool::PoolHandle pool, std::string context) -> asio::awaitable<bool> {
    co_await settings::orchestrator::sweep_for_main(std::move(pool), orchestrator, std::move(context));
    // Always true once the sweep has ended; it does not tell whether anything was pushed.
    co_return true;
  };

  // The current follow-ups are read before the wrapper replaces them, which keeps them reachable
  // through before_. A later install that does not wrap this one would cut off the sub-account
  // members.
  seams::install_identity_follow_ups(std::make_shared<SettingsFollowUps>(seams::identity_follow_ups()));
}

}  // namespace brimlet::app
