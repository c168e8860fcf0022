/*
 * Counts free permits in a shared state and hands them out in queue order. Acquiring takes permits
 * at once or parks with the wanted count; a release or a departing waiter then runs the grant
 * loop, which subtracts the permits before waking their new owner. Permit objects share the state,
 * so they can still give back after the semaphore is destroyed.
 */
#include "rt/semaphore.h"

#include "rt/detail/wait_queue.h"
#include "rt/errors.h"

namespace brimlet::rt {
namespace detail {

struct SemaphoreState : WaitQueue {
  std::size_t available = 0;  // under `mutex`

  bool try_take(std::size_t count) {
    if (!empty() || available < count) return false;
    available -= count;
    return true;
  }
  // Lock held.
  void grant_next() {
    while (Waiter* next = front()) {
      // Stops at the first request that does not fit. With 3 available and 2, 2, 1 queued, the
      // first leaves 1 and the second waits; the third waits too, although 1 would fit.
      if (available < next->arg) return;
      available -= next->arg;
      wake(next);
    }
  }
  // When a large request at the front gives up, smaller ones behind it may fit already, with no
  // release to come.
  void waiter_left() override { grant_next(); }
  void release(std::size_t count) {
    std::lock_guard lock(mutex);
    available += count;
    grant_next();
  }
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (auto state = std::move(state_)) state->release(count_);
  count_ = 0;
}

void SemaphorePermit::forget() noexcept {
  // With the state dropped, neither release() nor the destructor has anywhere to return the
  // permits.
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

Semaphore::~Semaphore() {
  std::lock_guard lock(state_->mutex);
  state_->cancel_all();
}

SemaphorePermit Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  return state_->try_take(count) ? SemaphorePermit(state_, count) : SemaphorePermit();
}

// A count above what ever becomes available stays parked and holds back everyone behind it until
// it is cancelled.
asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t count) {
  auto state = state_;
  if (auto permit = try_acquire(count)) co_return std::move(permit);
  auto result = co_await detail::park(state, [s = state.get(), count](detail::Waiter& w) {
    w.arg = count;
    return s->try_take(count);
  });
  if (result.status != detail::WaitStatus::granted) throw_cancelled();
  SemaphorePermit permit(state, count);
  if (result.late_cancel) throw_cancelled();  // the permit goes back
  co_return std::move(permit);
}

// Not tied to a permit, so the total can grow beyond the number given at construction.
void Semaphore::release(std::size_t count) { state_->release(count); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->size();
}

}  // namespace brimlet::rt
