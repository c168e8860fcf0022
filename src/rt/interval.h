#pragma once
// Periodic ticks on an injectable clock (tokio's interval). The schedule is fixed at creation: each tick is due
// one period after the previous one was due, not after it was taken, so a slow consumer does not drift; what to do
// about ticks missed by more than a little is the MissedTick policy. tick() is cancel-safe: a cancelled or
// out-raced tick is not consumed, and try_tick() takes it later. An Interval belongs to one task (not thread-safe).
#include <asio/awaitable.hpp>

#include "rt/clock.h"

namespace brimlet::rt {

enum class MissedTick {
  burst,  // fire the missed ticks back to back until caught up (the schedule is kept)
  delay,  // the next tick is one period after the late one was taken
  skip,   // drop the missed ticks; the next one is the next on the original grid
};

class Interval {
 public:
  // The first tick is due at once.
  explicit Interval(Clock::duration period, Clock& clock = system_clock(), MissedTick missed = MissedTick::burst);
  // The first tick is due at `start`.
  Interval(Clock::time_point start, Clock::duration period, Clock& clock = system_clock(),
           MissedTick missed = MissedTick::burst);

  // Waits for the next tick and returns the time it was due.
  asio::awaitable<Clock::time_point> tick();
  // Takes the next tick if it is due now.
  bool try_tick();
  // The next tick is due one period from now.
  void reset();

  Clock::time_point next_deadline() const noexcept { return next_; }
  Clock::duration period() const noexcept { return period_; }

 private:
  Clock::time_point consume(Clock::time_point due);

  Clock* clock_;
  Clock::duration period_;
  MissedTick missed_;
  Clock::time_point next_;
};

}  // namespace brimlet::rt
