#pragma once
// The profile-photo memory cache: a photo (shared immutable bytes and its MIME type) or a miss, within 32 MiB by
// image bytes, a photo for a day and a miss for a minute from the moment it is stored.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "rt/weighted_cache.h"

namespace brimlet::photo_cache::mem {

inline constexpr std::uint64_t kCapacity = 33'554'432;

struct Entry {
  bool hit = false;
  std::shared_ptr<const std::string> bytes;  // a hit's image
  std::string mime_type;
};

std::chrono::seconds expiry(const Entry& entry) noexcept;
// A hit's image bytes (capped at 2^32 - 1), 1 for a miss; neither key nor MIME type counts.
std::uint32_t weight(const Entry& entry) noexcept;

class PhotoMemCache : public rt::WeightedCache<Entry> {
 public:
  explicit PhotoMemCache(rt::Clock& clock = rt::system_clock());
};

}  // namespace brimlet::photo_cache::mem
