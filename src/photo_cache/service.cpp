/*
 * A request goes through get_or_fetch, which derives the key and asks the memory cache;
 * resolve_uncached is the loader behind it. That loader tries the disk row, then the guard, then
 * the client, and turns each outcome into an entry for memory and a detached write for disk. The
 * caller gets its entry without waiting for that write.
 */
#include "photo_cache/service.h"

#include "logging/log.h"
#include "logging/redact.h"
#include "photo_cache/cache_key.h"
#include "photo_cache/ssrf.h"
#include "photo_cache/storage.h"
#include "platform/url/url.h"

namespace brimlet::photo_cache::service {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::remote_images::photo_cache";
constexpr std::int64_t kMissLifetime = 3'600;
constexpr std::int64_t kTransientLifetime = 60;

mem::Entry photosvc_hit(std::shared_ptr<const std::string> bytes, const std::optional<std::string>& mime) {
  return mem::Entry{true, std::move(bytes), mime.value_or("image/png")};
}

}  // namespace

asio::awaitable<mem::Entry> resolve_uncached(PhotoDeps deps, std::string key, std::string url) {
  // Held in a local until the coroutine ends, so the disk lookup, the guard and the download all
  // fall under one permit.
  auto permit = co_await deps.permits->acquire();
  // Read once, before the download, so the stored lifetime counts from here: after a 5 second
  // download a fresh image has 86,395 seconds left.
  const std::int64_t now = storage::now_seconds();
  std::optional<storage::PhotoCacheRow> row;
  auto found = co_await storage::find(deps.pool, key);
  if (!found) {
    logging::warn(kTarget, "[photo-cache] disk find 실패 key={} — miss fallback: {}", key, found.error().text());
  } else {
    row = std::move(*found);
  }
  // An expired image is not returned here, but its row is kept for the ETag and bytes used below.
  if (row && !row->is_miss && row->expires_at > now && row->bytes) {
    logging::debug(kTarget, "[photo-cache] disk hit key={} ({} bytes)", key, row->bytes->size());
    co_return photosvc_hit(std::make_shared<const std::string>(std::move(*row->bytes)), row->mime_type);
  }
  if (row && row->is_miss && row->expires_at > now) {
    logging::debug(kTarget, "[photo-cache] disk negative(miss) hit key={}", key);
    co_return mem::Entry{};
  }
  auto parsed = platform::url::parse(url);
  if (!parsed) co_return mem::Entry{};
  const std::string shown = logging::redact::redact_url(url);
  auto guarded = co_await ssrf::guard(*parsed, *deps.allowlist, *deps.dns);
  if (!guarded) {
    logging::warn(kTarget, "[photo-cache] SSRF 차단 url={} reason={}", shown, ssrf::reject_name(guarded.error()));
    // Neither this refusal nor a parse failure writes a disk row; only the memory cache remembers
    // the miss, for 60 seconds.
    co_return mem::Entry{};
  }
  // Miss rows are written with a NULL ETag, so a retry after a miss is an unconditional request.
  std::optional<std::string> etag = row ? row->etag : std::nullopt;
  const client::PhotoClient& photo_client = deps.client != nullptr ? *deps.client : client::shared_client();
  auto outcome = co_await photo_client.fetch(url, etag);
  switch (outcome.kind) {
    case client::OutcomeKind::Fresh: {
      auto bytes = std::make_shared<const std::string>(std::move(outcome.bytes));
      const std::string mime = outcome.mime_type.value_or("image/png");
      // The writer's string parameter takes its own copy of the image, so the shared pointer can
      // then move into the entry.
      spawn_upsert_hit(deps.pool, key, *bytes, mime, outcome.etag, now);
      co_return mem::Entry{true, std::move(bytes), mime};
    }
    case client::OutcomeKind::NotModified:
      // A "not modified" answer is usable only with the old image at hand; without one it is
      // stored as an hour's miss.
      if (row && row->bytes) {
        spawn_touch_hit(deps.pool, key, now);
        co_return photosvc_hit(std::make_shared<const std::string>(std::move(*row->bytes)), row->mime_type);
      }
      spawn_upsert_miss(deps.pool, key, now, kMissLifetime);
      co_return mem::Entry{};
    case client::OutcomeKind::NotFound:
      logging::debug(kTarget, "[photo-cache] upstream 404/miss key={} url={}", key, shown);
      spawn_upsert_miss(deps.pool, key, now, kMissLifetime);
      co_return mem::Entry{};
    case client::OutcomeKind::Transient:
      logging::warn(kTarget, "[photo-cache] upstream 일시 오류 key={} url={}", key, shown);
      spawn_upsert_miss(deps.pool, key, now, kTransientLifetime);
      co_return mem::Entry{};
  }
  co_return mem::Entry{};
}

asio::awaitable<mem::Entry> get_or_fetch(PhotoDeps deps, std::string url) {
  const std::string key = cache_key(url);
  auto cache = deps.mem;
  // The lambda only passes copies by value into the coroutine, so a running load does not depend
  // on the lambda's captures. The raw client pointer in deps, when set, must outlive the load.
  auto loader = [deps, key, url]() { return resolve_uncached(deps, key, url); };
  auto entry = co_await cache->get_or_load(key, std::move(loader));
  co_return entry;
}

}  // namespace brimlet::photo_cache::service
