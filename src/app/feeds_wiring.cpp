/*
 * Connects the calendar feed manager to the rest of the program. Installing builds the manager
 * into the shared state and fills two seams, one for the start-up calendar sync and one for the
 * final exit. Starting then launches the first pass and listens for settings changes, so it needs
 * the installed manager.
 */
#include "app/feeds_wiring.h"

#include <nlohmann/json.hpp>

#include "app_exit/seams.h"
#include "app/boot.h"
#include "logging/log.h"
#include "ou_calendar/commands.h"
#include "platform/http/endpoints.h"
#include "rt/task.h"
#include "settings/events.h"
#include "subscription/manager.h"

namespace brimlet::app {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib";

// Takes the shared pointer by value: the coroutine runs detached, and its frame must keep the
// manager alive until the reconcile ends.
asio::awaitable<void> feeds_reconcile(std::shared_ptr<subscription::manager::SubscriptionManager> manager) {
  auto done = co_await manager->reconcile_from_settings();
  if (!done) logging::debug(kTarget, "[lib] subscription reconcile 실패 (best-effort): {}", done.error().message);
}

}  // namespace

void install_feeds(AppState& state) {
  subscription::manager::ManagerSetup setup;
  setup.pool = state.pool;
  setup.app = state.app_handle;
  state.subscriptions = std::make_shared<subscription::manager::SubscriptionManager>(std::move(setup));
  // Each account's organisation-unit list is tried once after start (its failures are logged there).
  boot_seams().ou_calendar_sync = [pool = state.pool, app = state.app_handle, http = state.http](
                                      std::string account_id) -> asio::awaitable<std::expected<void, std::string>> {
    // The context is built afresh for each account, so the API base is looked up at call time.
    ou_calendar::client::ClientContext ctx{pool, app, http, platform::http::backend_endpoints().api_base};
    co_await ou_calendar::commands::sync_on_boot(std::move(ctx), std::move(account_id));
    // Reports success whatever the sync met, so one account's failure does not reach the caller as
    // an error.
    co_return std::expected<void, std::string>{};
  };
  // The captured pointer keeps the timers reachable at exit, independent of the state object.
  app_exit::seams().feed_timers_clear_all = [manager = state.subscriptions]() -> asio::awaitable<void> {
    co_await subscription::timer::clear_all_timers(manager->timers());
  };
}

void start_feeds(const std::shared_ptr<AppState>& state) {
  auto manager = state->subscriptions;
  if (!manager) return;
  // Not awaited: the listener below is registered without waiting for the first pass to finish.
  rt::spawn_detached(manager->init_subscriptions(), "feed start-up");
  state->app_handle.listen("db:settings_changed", [manager](const nlohmann::json& payload) {
    auto parsed = settings::parse_settings_changed(payload);
    if (!parsed) {
      logging::debug(kTarget, "[lib] settings_changed payload 파싱 실패 — reconcile skip: {}", parsed.error());
      return;
    }
    // A change with scope "mail", for example, starts no reconcile.
    if (parsed->scope != "calendar" && parsed->scope != "*") return;
    rt::spawn_detached(feeds_reconcile(manager), "feed reconcile");
  });
}

}  // namespace brimlet::app
