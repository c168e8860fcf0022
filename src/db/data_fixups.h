#pragma once
// One-shot data repairs are recorded by name in _data_fixups: a repair runs while its name is absent, records
// its name after success, and is tried again at the next start when it failed.
#include <asio/awaitable.hpp>

#include <string>

#include "db/pool.h"

namespace brimlet::db::data_fixups {

asio::awaitable<DbResult<void>> ensure_table(pool::PoolHandle pool);
asio::awaitable<DbResult<bool>> is_applied(pool::PoolHandle pool, std::string name);
asio::awaitable<DbResult<void>> record(pool::PoolHandle pool, std::string name);

}  // namespace brimlet::db::data_fixups
