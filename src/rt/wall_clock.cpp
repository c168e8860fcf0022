/*
 * Hands out one process-wide wall clock, built on first use, that gives system time in
 * nanoseconds.
 */
#include "rt/wall_clock.h"

namespace brimlet::rt {
namespace {

class SystemWallClock final : public WallClock {
 public:
  time_point now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

}  // namespace

WallClock& system_wall_clock() noexcept {
  static SystemWallClock clock;
  return clock;
}

}  // namespace brimlet::rt
