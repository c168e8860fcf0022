#pragma once
// The sync status while the store refuses writes for lack of space: a state that is not syncing is an error that
// says so ("error.db.disk_full: ..."), in the status command's answer and in every status event.
#include <string_view>

#include "sync/scheduler.h"

namespace brimlet::sync::scheduler {

inline constexpr std::string_view kDiskFullKey = "error.db.disk_full";
SyncState with_store_health(SyncState state);

}  // namespace brimlet::sync::scheduler
