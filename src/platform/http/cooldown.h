#pragma once
// Per-path cool-down after HTTP 429: until the server's Retry-After has passed, requests to the path fail at
// once instead of reaching the server. Keyed by the URL without its query; deadlines on the injected monotonic
// clock, so wall-clock changes neither open nor extend a cool-down.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "rt/clock.h"

namespace brimlet::platform::http {

// The text before the first "?", or the whole URL.
std::string cooldown_path_key(std::string_view url);

// Seconds from 1 to 120: the Retry-After header as a whole number of seconds (0 counts as 1, larger values are
// capped), 30 when it is missing or is not such a number (an HTTP date included).
std::uint64_t parse_retry_after(const Headers& headers);

class RateLimitCooldown {
 public:
  explicit RateLimitCooldown(rt::Clock& clock) : clock_(clock) {}

  // Time left on the path; none when it is open (an entry past its deadline is dropped).
  std::optional<rt::Clock::duration> remaining(const std::string& key);
  // Closes the path for `seconds`, never shortening a running cool-down. Entries past their deadline are
  // dropped too, so paths that are never asked for again do not pile up.
  void set(const std::string& key, std::uint64_t seconds);

  std::size_t size() const;

 private:
  rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, rt::Clock::time_point, std::less<>> deadlines_;
};

}  // namespace brimlet::platform::http
