#pragma once
#include <string_view>

namespace brimlet::caldav::client {

// Whether a server-given href is already a whole address (exact lower-case scheme) rather than a path.
inline bool is_absolute_http(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace brimlet::caldav::client
