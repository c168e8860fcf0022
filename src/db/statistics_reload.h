#pragma once
// New planner statistics were written to the pool's database: each of its connections loads them ("ANALYZE
// sqlite_schema") when it is next handed out, instead of all of them being held at once while a long read may keep
// one of them busy.
#include "db/pool.h"

namespace brimlet::db::pool {

void statistics_changed(const PoolHandle& pool);

}  // namespace brimlet::db::pool
