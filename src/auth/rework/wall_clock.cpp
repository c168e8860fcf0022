#include "auth/rework/wall_clock.h"

#include <mutex>

namespace brimlet::auth::rework {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::function<std::chrono::system_clock::time_point()>& source() {
  static std::function<std::chrono::system_clock::time_point()> fn;
  return fn;
}

}  // namespace

std::chrono::system_clock::time_point wall_now() {
  std::function<std::chrono::system_clock::time_point()> fn;
  {
    std::lock_guard lock(mutex());
    fn = source();
  }
  return fn ? fn() : std::chrono::system_clock::now();
}

std::int64_t wall_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

void testing::set_wall_clock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(mutex());
  source() = std::move(now);
}

}  // namespace brimlet::auth::rework
