/*
 * Turns a finished load into a cache entry and supplies the two rules the weighted cache keeps it
 * by. The constructor passes weight and expiry to the base class as callbacks, so changing either
 * changes what is evicted and when.
 */
#include "image_proxy/mem.h"

#include <algorithm>
#include <limits>

namespace brimlet::image_proxy::mem {

Entry Entry::from(ImageFetch fetch) {
  Entry entry;
  entry.kind = fetch.kind;
  // Other kinds leave the buffer null, so readers must test it.
  if (fetch.kind == FetchKind::Image) {
    entry.bytes = std::make_shared<const std::string>(std::move(fetch.bytes));
    entry.content_type = std::move(fetch.content_type);
  }
  return entry;
}

std::chrono::seconds expiry(const Entry& entry) noexcept {
  switch (entry.kind) {
    // An image stays for a day; upstream failures and refusals are retried after a minute.
    case FetchKind::Image: return std::chrono::seconds(86'400);
    case FetchKind::NotImage: return std::chrono::seconds(600);
    case FetchKind::Upstream: return std::chrono::seconds(60);
    case FetchKind::Blocked: return std::chrono::seconds(60);
  }
  return std::chrono::seconds(60);
}

std::uint32_t weight(const std::string& key, const Entry& entry) noexcept {
  // Summing in 64 bits avoids wrapping before the cap. A 60-byte key weighs 1,060 with a
  // 1,000-byte image and 61 with a failure.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t key_part = std::min<std::uint64_t>(key.size(), kMax);
  const std::uint64_t body_part =
      entry.kind == FetchKind::Image && entry.bytes ? std::min<std::uint64_t>(entry.bytes->size(), kMax) : 1;
  return static_cast<std::uint32_t>(std::min(key_part + body_part, kMax));
}

ImageProxyMemCache::ImageProxyMemCache(rt::Clock& clock)
    : rt::WeightedCache<Entry>(
          kCapacity, [](const std::string& key, const Entry& entry) { return mem::weight(key, entry); },
          [](const std::string&, const Entry& entry) -> rt::Clock::duration { return expiry(entry); }, clock) {}

ImageProxyMemCache& cache() {
  static ImageProxyMemCache instance;
  return instance;
}

}  // namespace brimlet::image_proxy::mem
