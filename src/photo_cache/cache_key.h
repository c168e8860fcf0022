#pragma once
// The key a photo URL is cached under, in memory and on disk: "photo:" and the SHA-256 (lower-case hex) of the URL
// without its fragment and without the query pairs that only sign it, so that a re-signed URL of the same photo
// finds the same entry.
#include <string>
#include <string_view>

namespace brimlet::photo_cache::service {

std::string cache_key(std::string_view url);

}  // namespace brimlet::photo_cache::service
