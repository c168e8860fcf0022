#pragma once
// Puts the CalDAV calendar synchronisation into the sync round's neighbours (the scheduled pass, the first
// discovery's calendar stage, the sync-target push) and into the sub-account settings sync (the reconcile after a
// pull that brought target lists).
#include "db/pool.h"

namespace brimlet::calendar::sync {

void install_neighbours(db::pool::PoolHandle pool);

}  // namespace brimlet::calendar::sync
