#pragma once
// The one shared service object: created once by the setup hook, never replaced, handed to every command that
// needs services. Fields follow the fixed order of the services; each is added by the subsystem that builds it.
#include <memory>

#include "config/shared.h"
#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/notify.h"

namespace brimlet::app {

struct AppState {
  // 1. `pool`: the database pool, returned by the database open.
  db::pool::PoolHandle pool;

  // 2. The application handle: windows, events, listeners.
  platform::AppHandle app_handle;

  // 3-11. `idle_manager`, `scheduler`, `server_search`, `bg_bodies`, `http`, `settings_sync`, `subscriptions`,
  //       `pending_sign_ins`, `discovery`: added by their subsystems.
  // 12. `reconnect_hub`: added with the reconnect hub of the sync orchestration.

  // 13. Wakes the reminder scheduler to re-read its schedule; a wake given while nobody waits is kept for the
  //     next wait.
  std::shared_ptr<rt::Notify> reminder_wake = std::make_shared<rt::Notify>();

  // 14-15. `photo_mem_cache` and `photo_fetch_permits`: added with the photo cache.

  // The configuration in force (shared; the database open returns it, Start Fresh may have replaced it).
  std::shared_ptr<config::SharedAppConfig> app_config;
};

}  // namespace brimlet::app
