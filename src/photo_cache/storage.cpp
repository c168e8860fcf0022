/*
 * Reads and writes the photo_cache rows and starts the background work on them. The storage
 * functions take a pooled connection, run one statement and return errors as values; the spawn
 * functions in the service namespace wrap them in detached coroutines that discard write errors.
 * Times are whole seconds, and the caller passes `now` so that one load uses a single moment
 * throughout.
 */
#include "photo_cache/storage.h"

#include <chrono>

#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::photo_cache::storage {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::remote_images::photo_cache";

// Placeholders are bound by position, so their order must match the arguments in upsert_hit. On
// conflict every other column is replaced, which turns an earlier miss into a hit. The conflict
// clause needs a unique cache_key.
constexpr const char* kUpsertHit =
    "INSERT INTO photo_cache (cache_key, source, bytes, mime_type, etag, fetched_at, expires_at, last_accessed_at, "
    "is_miss) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(cache_key) DO UPDATE SET source = excluded.source, "
    "bytes = excluded.bytes, mime_type = excluded.mime_type, etag = excluded.etag, fetched_at = excluded.fetched_at, "
    "expires_at = excluded.expires_at, last_accessed_at = excluded.last_accessed_at, is_miss = 0";
// The image, MIME type and ETag are NULL in the SQL itself, leaving five placeholders. Writing a
// miss over a hit therefore removes the image and its ETag.
constexpr const char* kUpsertMiss =
    "INSERT INTO photo_cache (cache_key, source, bytes, mime_type, etag, fetched_at, expires_at, last_accessed_at, "
    "is_miss) VALUES (?, ?, NULL, NULL, NULL, ?, ?, ?, 1) ON CONFLICT(cache_key) DO UPDATE SET source = "
    "excluded.source, bytes = NULL, mime_type = NULL, etag = NULL, fetched_at = excluded.fetched_at, expires_at = "
    "excluded.expires_at, last_accessed_at = excluded.last_accessed_at, is_miss = 1";
// Only the times change; image, ETag and is_miss stay. The key is the last placeholder here, not
// the first.
constexpr const char* kTouchHit =
    "UPDATE photo_cache SET fetched_at = ?, expires_at = ?, last_accessed_at = ? WHERE cache_key = ?";
// find reads these columns by index, so a change of order here must be made there too.
constexpr const char* kFind =
    "SELECT cache_key, bytes, mime_type, etag, expires_at, is_miss FROM photo_cache WHERE cache_key = ?";
constexpr const char* kCleanup = "DELETE FROM photo_cache WHERE expires_at < ?";

// The arguments are taken by value, so they live in this coroutine's frame while it waits for a
// connection. The count of changed rows is dropped: an update that matches no row is still a
// success.
template <typename... Args>
asio::awaitable<db::DbResult<void>> photo_write(db::pool::PoolHandle pool, const char* sql, Args... args) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto done = db::execute(conn->get(), sql, args...);
  if (!done) co_return std::unexpected(done.error());
  co_return db::DbResult<void>{};
}

}  // namespace

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 rather than a negative time.
  return seconds < 0 ? 0 : seconds;
}

asio::awaitable<db::DbResult<std::optional<PhotoCacheRow>>> find(db::pool::PoolHandle pool, std::string key) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  auto stmt = conn->get().prepare(kFind);
  if (!stmt) co_return std::unexpected(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error());
  // No row is a success with an empty optional, so callers can tell an unknown key from a database
  // error.
  if (!*row) co_return std::optional<PhotoCacheRow>{};
  PhotoCacheRow out;
  out.cache_key = stmt->column_text(0);
  out.bytes = stmt->column_optional_text(1);
  out.mime_type = stmt->column_optional_text(2);
  out.etag = stmt->column_optional_text(3);
  out.expires_at = stmt->column_int(4);
  out.is_miss = stmt->column_int(5) != 0;
  co_return std::optional<PhotoCacheRow>(std::move(out));
}

asio::awaitable<db::DbResult<void>> upsert_hit(db::pool::PoolHandle pool, std::string key, std::string bytes,
                                               std::string mime_type, std::optional<std::string> etag,
                                               std::int64_t now) {
  // Awaited here rather than passed on, which keeps `bytes` alive in this frame until the
  // statement has run. The three times are fetched, expires and last accessed: with now =
  // 1,000,000 the row expires at 1,086,400.
  auto done = co_await photo_write(std::move(pool), kUpsertHit, key, std::string("photo"), db::Blob{bytes}, mime_type,
                                   etag, now, now + kHitLifetime, now);
  co_return done;
}

asio::awaitable<db::DbResult<void>> upsert_miss(db::pool::PoolHandle pool, std::string key, std::int64_t now,
                                                std::int64_t lifetime) {
  // The caller picks the lifetime: with now = 1,000,000, a lifetime of 60 stores 1,000,060 and one
  // of 3,600 stores 1,003,600.
  auto done = co_await photo_write(std::move(pool), kUpsertMiss, key, std::string("photo"), now, now + lifetime, now);
  co_return done;
}

asio::awaitable<db::DbResult<void>> touch_hit(db::pool::PoolHandle pool, std::string key, std::int64_t now) {
  // A confirmed image gets a full new day from `now`, whatever was left of the old one.
  auto done = co_await photo_write(std::move(pool), kTouchHit, now, now + kHitLifetime, now, key);
  co_return done;
}

asio::awaitable<db::DbResult<std::int64_t>> cleanup_expired(db::pool::PoolHandle pool, std::int64_t now) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error());
  // With now = 3,000,000 the limit is 408,000: a row that expired at 407,999 is deleted, one at
  // 408,000 stays.
  auto deleted = db::execute(conn->get(), kCleanup, now - kKeptAfterExpiry);
  co_return deleted;
}

}  // namespace brimlet::photo_cache::storage

namespace brimlet::photo_cache::service {

namespace {

constexpr std::string_view kCleanupTarget = "brimlet_desktop_lib::remote_images::photo_cache";

// Turns a write with a result into one without, the form the spawn functions hand to
// rt::spawn_detached. The awaitable can only be moved, hence the std::move.
asio::awaitable<void> photo_dropped(asio::awaitable<db::DbResult<void>> write) {
  auto done = co_await std::move(write);
  (void)done;  // best effort: a lost write only costs a download later
}

// Logs only when rows were deleted; a failed clean-up passes silently.
asio::awaitable<void> photo_startup_cleanup(db::pool::PoolHandle pool) {
  auto deleted = co_await storage::cleanup_expired(std::move(pool), storage::now_seconds());
  if (deleted && *deleted > 0) {
    logging::info(kCleanupTarget, "[photo-cache] 만료 캐시 {}건 정리", *deleted);
  }
}

}  // namespace

// The arguments move into the coroutine's own parameters, so the write does not depend on the
// caller's variables. Nothing here orders two detached writes to one key; whichever runs last
// decides the row.
void spawn_upsert_hit(db::pool::PoolHandle pool, std::string key, std::string bytes, std::string mime_type,
                      std::optional<std::string> etag, std::int64_t now) {
  rt::spawn_detached(photo_dropped(storage::upsert_hit(std::move(pool), std::move(key), std::move(bytes),
                                                       std::move(mime_type), std::move(etag), now)),
                     "photo cache write");
}

void spawn_upsert_miss(db::pool::PoolHandle pool, std::string key, std::int64_t now, std::int64_t lifetime) {
  rt::spawn_detached(photo_dropped(storage::upsert_miss(std::move(pool), std::move(key), now, lifetime)),
                     "photo cache write");
}

// An update, not an upsert: if the row has gone by the time this runs, nothing is written and the
// next load from disk finds no row.
void spawn_touch_hit(db::pool::PoolHandle pool, std::string key, std::int64_t now) {
  rt::spawn_detached(photo_dropped(storage::touch_hit(std::move(pool), std::move(key), now)), "photo cache write");
}

void spawn_startup_cleanup(db::pool::PoolHandle pool) {
  rt::spawn_detached(photo_startup_cleanup(std::move(pool)), "photo cache clean-up");
}

}  // namespace brimlet::photo_cache::service
