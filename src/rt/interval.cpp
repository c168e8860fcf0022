#include "rt/interval.h"

#include <chrono>
#include <stdexcept>

namespace brimlet::rt {
namespace {
// A tick taken within this of its time is on time (the system clock always wakes a little late).
constexpr Clock::duration kLateTolerance = std::chrono::milliseconds(5);
}  // namespace

Interval::Interval(Clock::duration period, Clock& clock, MissedTick missed)
    : Interval(clock.now(), period, clock, missed) {}

Interval::Interval(Clock::time_point start, Clock::duration period, Clock& clock, MissedTick missed)
    : clock_(&clock), period_(period), missed_(missed), next_(start) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

asio::awaitable<Clock::time_point> Interval::tick() {
  const Clock::time_point due = next_;
  co_await clock_->sleep_until(due);  // throws when cancelled: the tick stays due
  co_return consume(due);
}

bool Interval::try_tick() {
  if (clock_->now() < next_) return false;
  consume(next_);
  return true;
}

void Interval::reset() { next_ = clock_->now() + period_; }

Clock::time_point Interval::consume(Clock::time_point due) {
  const Clock::time_point now = clock_->now();
  if (now <= due + kLateTolerance) {
    next_ = due + period_;
    return due;
  }
  switch (missed_) {
    case MissedTick::burst:
      next_ = due + period_;
      break;
    case MissedTick::delay:
      next_ = now + period_;
      break;
    case MissedTick::skip:
      next_ = now + period_ - (now - due) % period_;
      break;
  }
  return due;
}

}  // namespace brimlet::rt
