#pragma once
// The calendar time of day, injectable like rt's steady clock: code that writes or compares instants (reminders)
// reads it here, and tests pair a ManualWallClock with a ManualClock so that advancing the one moves the other.
#include <chrono>

#include "rt/clock.h"

namespace brimlet::rt {

class WallClock {
 public:
  using time_point = std::chrono::sys_time<std::chrono::nanoseconds>;
  virtual ~WallClock() = default;
  virtual time_point now() const = 0;
};

// The system's real-time clock.
WallClock& system_wall_clock() noexcept;

// Starts at `start` and moves exactly as far as the steady clock it follows has moved since it was made.
class ManualWallClock final : public WallClock {
 public:
  ManualWallClock(time_point start, const Clock& follows) : start_(start), follows_(follows), origin_(follows.now()) {}
  time_point now() const override { return start_ + (follows_.now() - origin_); }

 private:
  time_point start_;
  const Clock& follows_;
  Clock::time_point origin_;
};

}  // namespace brimlet::rt
