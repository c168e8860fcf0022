#pragma once
// The user hears when the store runs out of space, and the work it stopped picks up by itself once a write
// succeeds again: every account's sync status turns "error" (with "error.db.disk_full") and back, each change
// announced by "sync:status_changed", and the metadata backfill, which ends at a failed write, starts again.
#include <memory>
#include <optional>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "sync/scheduler.h"

namespace brimlet::sync::storage_watch {

// Once per process, after the schedules exist. `scheduler` may be null (no last-synced times then).
void install(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
             std::shared_ptr<scheduler::SyncScheduler> scheduler);

// One change, awaited (what the listener spawns); for tests.
asio::awaitable<void> on_change(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                                std::shared_ptr<scheduler::SyncScheduler> scheduler, bool full);

}  // namespace brimlet::sync::storage_watch
