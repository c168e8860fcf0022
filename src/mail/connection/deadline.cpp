/*
 * Shares a fired flag between a timer callback and the guard that armed it. Dropping or replacing
 * the guard cancels the timer, and the callback's own reference keeps the flag alive.
 */
#include <atomic>

#include "mail/connection/connect.h"

namespace brimlet::mail::connection {

struct DeadlineGuard::State {
  std::atomic<bool> fired{false};
};

DeadlineGuard::DeadlineGuard(rt::Clock& clock, rt::Clock::time_point deadline, const asio::any_io_executor& executor,
                             std::function<void()> fn)
    : state_(std::make_shared<State>()) {
  timer_ = clock.call_at(deadline, executor, [state = state_, fn = std::move(fn)] {
    // Set before fn runs, so a task that fn wakes already sees fired() true.
    state->fired.store(true);
    fn();
  });
}

DeadlineGuard& DeadlineGuard::operator=(DeadlineGuard&& other) noexcept {
  if (this != &other) {
    if (timer_) timer_->cancel();
    state_ = std::move(other.state_);
    timer_ = std::move(other.timer_);
  }
  return *this;
}

DeadlineGuard::~DeadlineGuard() {
  if (timer_) timer_->cancel();
}

bool DeadlineGuard::fired() const { return state_ && state_->fired.load(); }

}  // namespace brimlet::mail::connection
