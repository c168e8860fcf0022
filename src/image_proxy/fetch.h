#pragma once
// The outcome of loading one remote mail image, as the client produces it and the cache keeps it.
#include <cstddef>
#include <string>

namespace brimlet::image_proxy {

// A body past this is never held whole: refused by its announced length, cut while read.
inline constexpr std::size_t kMaxImageBytes = 5'242'880;

enum class FetchKind { Image, NotImage, Upstream, Blocked };

struct ImageFetch {
  FetchKind kind = FetchKind::Upstream;
  std::string bytes;         // Image: 1 to kMaxImageBytes bytes
  std::string content_type;  // Image: the Content-Type exactly as the host sent it
};

}  // namespace brimlet::image_proxy
