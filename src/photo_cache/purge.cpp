/*
 * Empties photo memory before the first suspension, then the table, then image-proxy memory; a
 * database error is logged and does not keep the last step from running.
 */
#include "photo_cache/purge.h"

#include "db/sqlite.h"
#include "image_proxy/mem.h"
#include "logging/log.h"

namespace brimlet::photo_cache::service {

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::remote_images::photo_cache";
}

asio::awaitable<void> purge_all_caches(db::pool::PoolHandle pool, mem::PhotoMemCache& photos) {
  photos.invalidate_all();
  auto conn = co_await pool->acquire();
  // A failed acquire becomes the same result type as a failed delete, so one branch logs both.
  auto deleted = conn ? db::execute(conn->get(), "DELETE FROM photo_cache")
                      : db::DbResult<std::int64_t>(std::unexpected(conn.error()));
  if (!deleted) {
    logging::warn(kTarget, "[photo-cache] purge_all 실패 (best-effort): {}", deleted.error().text());
  } else if (*deleted > 0) {
    logging::info(kTarget, "[photo-cache] purge_all {}건 삭제", *deleted);
  }
  image_proxy::mem::cache().invalidate_all();
}

}  // namespace brimlet::photo_cache::service
