#pragma once
// The image-proxy memory cache: every outcome of a load, failures included, kept for a time by its kind, within
// 32 MiB by weight (key bytes plus body bytes). An image body is one shared immutable buffer: a hit copies a
// pointer, only the answer copies bytes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "image_proxy/fetch.h"
#include "rt/weighted_cache.h"

namespace brimlet::image_proxy::mem {

inline constexpr std::uint64_t kCapacity = 33'554'432;

struct Entry {
  FetchKind kind = FetchKind::Upstream;  // Image, NotImage, Upstream, Blocked
  std::shared_ptr<const std::string> bytes;
  std::string content_type;

  static Entry from(ImageFetch fetch);
};

// How long an entry lives from the moment it is stored.
std::chrono::seconds expiry(const Entry& entry) noexcept;
// Key bytes plus body bytes (1 for a failure), each capped, saturating at 2^32 - 1.
std::uint32_t weight(const std::string& key, const Entry& entry) noexcept;

class ImageProxyMemCache : public rt::WeightedCache<Entry> {
 public:
  explicit ImageProxyMemCache(rt::Clock& clock = rt::system_clock());
};

// The process's cache, created at the first call.
ImageProxyMemCache& cache();

}  // namespace brimlet::image_proxy::mem
