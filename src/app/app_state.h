#pragma once
// The one shared service object: created once by the setup hook, never replaced, handed to every command that
// needs services. Fields follow the fixed order of the services; each is added by the subsystem that builds it.
#include <memory>

#include "account/autodiscover/cancel_registry.h"
#include "config/shared.h"
#include "db/pool.h"
#include "mail/idle/manager.h"
#include "mail/server_search/manager.h"
#include "photo_cache/mem.h"
#include "platform/app_handle.h"
#include "network/reconnect_hub.h"
#include "rt/notify.h"
#include "rt/semaphore.h"
#include "startup_input/sign_ins.h"
#include "sync/bg_body.h"
#include "sync/scheduler.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}
namespace brimlet::settings::orchestrator {
class SettingsSyncOrchestrator;
}
namespace brimlet::subscription::manager {
class SubscriptionManager;
}

namespace brimlet::app {

struct AppState {
  // 1. `pool`: the database pool, returned by the database open.
  db::pool::PoolHandle pool;

  // 2. The application handle: windows, events, listeners.
  platform::AppHandle app_handle;

  // 3. The one IDLE manager: each IMAP account's INBOX push task.
  std::shared_ptr<mail::idle::IdleManager> idle_manager = std::make_shared<mail::idle::IdleManager>();

  // 4. The per-account sync schedules; built by the setup hook (it needs the pool and the handle).
  std::shared_ptr<sync::scheduler::SyncScheduler> scheduler;

  // 5. `server_search`: the running server searches and the search-service searches that can be paged further.
  std::shared_ptr<mail::server_search::ServerSearchManager> server_search =
      std::make_shared<mail::server_search::ServerSearchManager>();

  // 6. The background body downloads, at most one task per account.
  std::shared_ptr<sync::bg_body::BgBodyManager> bg_bodies = std::make_shared<sync::bg_body::BgBodyManager>();

  // 7. The one backend client (platform/http/client.h): its limiter, cool-downs and token-renewal gate are shared
  //    by every backend call of the process.
  std::shared_ptr<platform::http::ZephHttpClient> http{};

  // 8. The main account's settings synchronisation: built by the setup hook before the boot task.
  std::shared_ptr<settings::orchestrator::SettingsSyncOrchestrator> settings_sync{};

  // 9. The owner of all calendar-feed work: subscriptions, refreshes, their timers; built by the setup hook.
  std::shared_ptr<subscription::manager::SubscriptionManager> subscriptions{};

  // 10. The pending browser sign-ins: state value to the sender its callback completes.
  std::shared_ptr<startup_input::PendingSignIns> pending_sign_ins = std::make_shared<startup_input::PendingSignIns>();

  // 11. `discovery`: the running server discoveries by the id the web UI gave them.
  std::shared_ptr<account::autodiscover::DiscoveryCancelRegistry> discovery =
      std::make_shared<account::autodiscover::DiscoveryCancelRegistry>();

  // 12. The network-return signal whose fan-out revives synchronisation.
  std::shared_ptr<network::ReconnectHub> reconnect_hub = std::make_shared<network::ReconnectHub>();

  // 13. Wakes the reminder scheduler to re-read its schedule; a wake given while nobody waits is kept for the
  //     next wait.
  std::shared_ptr<rt::Notify> reminder_wake = std::make_shared<rt::Notify>();

  // 14. `photo_mem_cache`: the profile-photo memory cache, for the whole process.
  std::shared_ptr<photo_cache::mem::PhotoMemCache> photo_mem_cache = std::make_shared<photo_cache::mem::PhotoMemCache>();
  // 15. `photo_fetch_permits`: at most four photo loads at once.
  std::shared_ptr<rt::Semaphore> photo_fetch_permits = std::make_shared<rt::Semaphore>(4);

  // The configuration in force (shared; the database open returns it, Start Fresh may have replaced it).
  std::shared_ptr<config::SharedAppConfig> app_config;
};

}  // namespace brimlet::app
