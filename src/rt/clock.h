#pragma once
// The injectable clock. Every rt facility that waits for time (sleeps, with_timeout, timed locks, join with
// timeout, intervals) takes a Clock&, defaulting to the system clock, so that tests of 2 s / 5 s / 10 s limits
// run on a ManualClock and never sleep: `advance(d)` moves its time forward and fires the waits that fell due.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace brimlet::rt {

// A callback armed on a clock. cancel() is thread-safe; after it returns the callback has either run, is running,
// or will never run.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  virtual void cancel() noexcept = 0;
};

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Calls `fn` once at or after `deadline` unless cancelled first. `fn` must be short and thread-safe: the system
  // clock runs it on `executor`, a manual clock inside advance() (or on `executor` when already due).
  virtual std::shared_ptr<ClockTimer> call_at(time_point deadline, const asio::any_io_executor& executor,
                                              std::function<void()> fn) = 0;

  // Completes at `deadline` (at once when it has passed). A cancelled sleep throws the cancellation error.
  asio::awaitable<void> sleep_until(time_point deadline);
  asio::awaitable<void> sleep_for(duration d);
};

// The process's steady clock, backed by asio timers.
Clock& system_clock() noexcept;

// A clock for tests: time stands still until advance().
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point well after the steady clock's epoch.
  ManualClock();
  explicit ManualClock(time_point start);
  ~ManualClock() override;

  time_point now() const override;
  std::shared_ptr<ClockTimer> call_at(time_point deadline, const asio::any_io_executor& executor,
                                      std::function<void()> fn) override;

  // Moves time forward by `d`, firing every timer that falls due, in deadline order (time steps to each deadline
  // as it fires). The waits they end resume asynchronously on their executors.
  void advance(duration d);

  // The number of armed timers (sleeps, timed waits) not yet fired or cancelled.
  std::size_t pending_timers() const;

  // Blocks the calling (test) thread until at least `count` timers are armed, so that advance() is not called
  // before the code under test started waiting. False when that takes longer than `real_limit` of real time.
  bool wait_for_timers(std::size_t count, std::chrono::milliseconds real_limit = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brimlet::rt
