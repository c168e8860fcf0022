/*
 * Tells the base cache, through two lambdas, how much an entry weighs and how long it stays.
 */
#include "photo_cache/mem.h"

#include <algorithm>
#include <limits>

namespace brimlet::photo_cache::mem {

std::chrono::seconds expiry(const Entry& entry) noexcept {
  return entry.hit ? std::chrono::seconds(86'400) : std::chrono::seconds(60);
}

std::uint32_t weight(const Entry& entry) noexcept {
  // A miss weighs 1, not 0, so remembered misses also use up capacity.
  if (!entry.hit || !entry.bytes) return 1;
  // Clamped before narrowing, since a size of 2^32 would wrap to 0.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(entry.bytes->size(), std::numeric_limits<std::uint32_t>::max()));
}

PhotoMemCache::PhotoMemCache(rt::Clock& clock)
    : rt::WeightedCache<Entry>(
          kCapacity, [](const std::string&, const Entry& entry) { return mem::weight(entry); },
          [](const std::string&, const Entry& entry) -> rt::Clock::duration { return mem::expiry(entry); }, clock) {}

}  // namespace brimlet::photo_cache::mem
