#pragma once
// The time zone the test process runs in, for one scope: code that formats or compares times is tried in zones
// on both sides of UTC. The previous zone comes back at the end of the scope.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace brimlet::testing {

// Zones east and west of UTC, with UTC itself.
inline constexpr const char* kZonesAroundUtc[] = {"UTC", "Asia/Seoul", "America/Los_Angeles"};

class ZoneForScope {
 public:
  explicit ZoneForScope(const char* zone) {
    if (const char* was = ::getenv("TZ")) previous_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneForScope() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ZoneForScope(const ZoneForScope&) = delete;
  ZoneForScope& operator=(const ZoneForScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace brimlet::testing
