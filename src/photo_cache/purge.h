#pragma once
// Emptying every image cache when the signed-in identity changes or accounts go: the photo memory cache, the
// photo table on disk and the image-proxy memory cache. Best effort: a database failure is logged, the memory
// caches are emptied whatever happens, and nothing is reported to the caller.
#include <asio/awaitable.hpp>

#include "db/pool.h"
#include "photo_cache/mem.h"

namespace brimlet::photo_cache::service {

asio::awaitable<void> purge_all_caches(db::pool::PoolHandle pool, mem::PhotoMemCache& photos);

}  // namespace brimlet::photo_cache::service
