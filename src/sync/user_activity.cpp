#include "sync/user_activity.h"

#include <atomic>
#include <cstdint>

namespace brimlet::sync::user_activity {
namespace {

// Ticks of the clock's epoch; 0 before the first change (the steady clock never reads its epoch).
std::atomic<std::int64_t> last_ticks{0};

}  // namespace

void note_change() {
  last_ticks.store(rt::system_clock().now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::optional<rt::Clock::time_point> last_change() {
  const auto ticks = last_ticks.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return rt::Clock::time_point(rt::Clock::duration(ticks));
}

}  // namespace brimlet::sync::user_activity
