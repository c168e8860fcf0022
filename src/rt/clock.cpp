#include "rt/clock.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "rt/detail/wait_queue.h"
#include "rt/errors.h"

namespace brimlet::rt {

asio::awaitable<void> Clock::sleep_until(time_point deadline) {
  if (now() >= deadline) co_return;
  auto queue = std::make_shared<detail::WaitQueue>();
  auto result = co_await detail::park(std::move(queue), [](detail::Waiter&) { return false; }, this, deadline);
  // A sleep that fell due but lost a race is reported as cancelled, so that whoever retries sees it due again.
  if (result.status == detail::WaitStatus::cancelled || result.late_cancel) throw_cancelled();
}

asio::awaitable<void> Clock::sleep_for(duration d) { return sleep_until(now() + d); }

// ---- system clock ---------------------------------------------------------------------------------------------

namespace {

class SystemTimer final : public ClockTimer, public std::enable_shared_from_this<SystemTimer> {
 public:
  SystemTimer(const asio::any_io_executor& executor, Clock::time_point deadline, std::function<void()> fn)
      : timer_(executor, deadline), fn_(std::move(fn)) {}

  void arm() {
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->fire();
    });
  }

  void cancel() noexcept override {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    if (!pending_) return;
    pending_ = false;
    dropped = std::move(fn_);
    timer_.cancel();
  }

 private:
  void fire() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (!pending_) return;
      pending_ = false;
      fn = std::move(fn_);
    }
    fn();
  }

  std::mutex mutex_;
  asio::steady_timer timer_;
  std::function<void()> fn_;
  bool pending_ = true;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<ClockTimer> call_at(time_point deadline, const asio::any_io_executor& executor,
                                      std::function<void()> fn) override {
    auto timer = std::make_shared<SystemTimer>(executor, deadline, std::move(fn));
    timer->arm();
    return timer;
  }
};

}  // namespace

Clock& system_clock() noexcept {
  static SystemClock* clock = new SystemClock;  // never destroyed: timers may outlive static destruction
  return *clock;
}

// ---- manual clock ---------------------------------------------------------------------------------------------

namespace {
class ManualTimer;
}

struct ManualClock::State {
  mutable std::mutex mutex;
  mutable std::condition_variable armed;
  time_point now;
  std::uint64_t next_seq = 0;
  std::map<std::pair<time_point, std::uint64_t>, std::shared_ptr<ManualTimer>> timers;
};

namespace {

class ManualTimer final : public ClockTimer {
 public:
  ManualTimer(std::shared_ptr<ManualClock::State> state, std::pair<Clock::time_point, std::uint64_t> key,
              std::function<void()> fn)
      : state_(std::move(state)), key_(key), fn_(std::move(fn)) {}

  void cancel() noexcept override {
    std::shared_ptr<ManualTimer> dropped;  // destroyed after the lock is released
    std::function<void()> fn;
    std::lock_guard lock(state_->mutex);
    auto it = state_->timers.find(key_);
    if (it == state_->timers.end()) return;
    dropped = std::move(it->second);
    state_->timers.erase(it);
    fn = std::move(fn_);
  }

  std::function<void()> take() { return std::move(fn_); }  // under the state's lock

 private:
  std::shared_ptr<ManualClock::State> state_;
  std::pair<Clock::time_point, std::uint64_t> key_;
  std::function<void()> fn_;
};

class PostedTimer final : public ClockTimer {
 public:
  void cancel() noexcept override {}
};

}  // namespace

ManualClock::ManualClock() : ManualClock(time_point{} + std::chrono::hours(24 * 365)) {}

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) { state_->now = start; }

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::shared_ptr<ClockTimer> ManualClock::call_at(time_point deadline, const asio::any_io_executor& executor,
                                                 std::function<void()> fn) {
  std::unique_lock lock(state_->mutex);
  if (deadline <= state_->now) {
    lock.unlock();
    asio::post(executor, std::move(fn));
    return std::make_shared<PostedTimer>();
  }
  std::pair key{deadline, state_->next_seq++};
  auto timer = std::make_shared<ManualTimer>(state_, key, std::move(fn));
  state_->timers.emplace(key, timer);
  lock.unlock();
  state_->armed.notify_all();
  return timer;
}

void ManualClock::advance(duration d) {
  std::unique_lock lock(state_->mutex);
  const time_point target = state_->now + d;
  for (;;) {
    auto it = state_->timers.begin();
    if (it == state_->timers.end() || it->first.first > target) break;
    if (it->first.first > state_->now) state_->now = it->first.first;
    auto timer = std::move(it->second);
    state_->timers.erase(it);
    auto fn = timer->take();
    lock.unlock();
    if (fn) fn();
    fn = nullptr;
    timer.reset();
    lock.lock();
  }
  state_->now = target;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

bool ManualClock::wait_for_timers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->armed.wait_for(lock, real_limit, [&] { return state_->timers.size() >= count; });
}

}  // namespace brimlet::rt
