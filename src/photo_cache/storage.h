#pragma once
// The photo disk cache: the rows of table photo_cache. Images live a day from their last write or confirmation,
// misses as long as the caller says; a row whose life ended more than 30 days ago goes at the next start (until
// then an expired image can still be revalidated with its ETag). The writes run detached: nothing waits for them.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"

namespace brimlet::photo_cache::storage {

inline constexpr std::int64_t kHitLifetime = 86'400;
inline constexpr std::int64_t kKeptAfterExpiry = 2'592'000;

struct PhotoCacheRow {
  std::string cache_key;
  std::optional<std::string> bytes;
  std::optional<std::string> mime_type;
  std::optional<std::string> etag;
  std::int64_t expires_at = 0;
  bool is_miss = false;
};

// Whole seconds since 1970 from the system clock (0 before 1970).
std::int64_t now_seconds();

asio::awaitable<db::DbResult<std::optional<PhotoCacheRow>>> find(db::pool::PoolHandle pool, std::string key);
asio::awaitable<db::DbResult<void>> upsert_hit(db::pool::PoolHandle pool, std::string key, std::string bytes,
                                               std::string mime_type, std::optional<std::string> etag,
                                               std::int64_t now);
asio::awaitable<db::DbResult<void>> upsert_miss(db::pool::PoolHandle pool, std::string key, std::int64_t now,
                                                std::int64_t lifetime);
asio::awaitable<db::DbResult<void>> touch_hit(db::pool::PoolHandle pool, std::string key, std::int64_t now);
// Deletes the rows whose life ended more than 30 days before `now`; how many went.
asio::awaitable<db::DbResult<std::int64_t>> cleanup_expired(db::pool::PoolHandle pool, std::int64_t now);

}  // namespace brimlet::photo_cache::storage

namespace brimlet::photo_cache::service {

void spawn_upsert_hit(db::pool::PoolHandle pool, std::string key, std::string bytes, std::string mime_type,
                      std::optional<std::string> etag, std::int64_t now);
void spawn_upsert_miss(db::pool::PoolHandle pool, std::string key, std::int64_t now, std::int64_t lifetime);
void spawn_touch_hit(db::pool::PoolHandle pool, std::string key, std::int64_t now);
// The start-up clean-up, once, in the background.
void spawn_startup_cleanup(db::pool::PoolHandle pool);

}  // namespace brimlet::photo_cache::service
