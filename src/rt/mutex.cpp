/*
 * Keeps the lock flag and the queue of waiting coroutines in one shared state, which guards and
 * suspended lock calls co-own, so it can outlive the Mutex. A lock call tries once without
 * parking, then parks with a check that repeats the try under the queue's lock. Unlocking hands
 * ownership to the front waiter.
 */
#include "rt/mutex.h"

#include <cstdint>

#include "rt/detail/wait_queue.h"
#include "rt/errors.h"

namespace brimlet::rt {
namespace detail {

struct MutexState : WaitQueue {
  bool locked = false;  // under `mutex`
  std::uint64_t releases = 0;  // under `mutex`

  // Lock held. Takes the lock if it is free and nobody waits.
  bool try_acquire() {
    if (locked || !empty()) return false;
    locked = true;
    return true;
  }

  void unlock() {
    std::lock_guard lock(mutex);
    ++releases;
    // `locked` stays true across the hand-over, so a try_lock that comes before the woken
    // coroutine runs still fails.
    if (Waiter* next = front()) {
      wake(next);  // ownership passes straight to the longest waiter
    } else {
      locked = false;
    }
  }
};

}  // namespace detail

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void MutexGuard::unlock() noexcept {
  // Moving the state out empties the guard first, so a second unlock, or the destructor
  // afterwards, does nothing.
  if (auto state = std::move(state_)) state->unlock();
}

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

Mutex::~Mutex() {
  std::lock_guard lock(state_->mutex);
  state_->cancel_all();
}

MutexGuard Mutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  return state_->try_acquire() ? MutexGuard(state_) : MutexGuard();
}

asio::awaitable<MutexGuard> Mutex::lock() {
  auto state = state_;
  if (auto guard = try_lock()) co_return std::move(guard);
  auto result = co_await detail::park(state, [s = state.get()](detail::Waiter&) { return s->try_acquire(); });
  if (result.status == detail::WaitStatus::granted) {
    // The grant already made this coroutine the owner, so the guard must exist before anything
    // throws.
    MutexGuard guard(state);
    if (result.late_cancel) throw_cancelled();  // the guard passes the lock on
    co_return std::move(guard);
  }
  throw_cancelled();
}

asio::awaitable<MutexGuard> Mutex::lock_for(Clock::duration limit, Clock& clock) {
  auto state = state_;
  if (auto guard = try_lock()) co_return std::move(guard);
  auto result = co_await detail::park(
      state, [s = state.get()](detail::Waiter&) { return s->try_acquire(); }, &clock, clock.now() + limit);
  if (result.status == detail::WaitStatus::granted) {
    MutexGuard guard(state);
    if (result.late_cancel) throw_cancelled();
    co_return std::move(guard);
  }
  // timed_out() is false if a cancellation followed the timeout; that case throws below.
  if (result.timed_out()) co_return MutexGuard();
  throw_cancelled();
}

bool Mutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::uint64_t Mutex::releases() const {
  std::lock_guard lock(state_->mutex);
  return state_->releases;
}

std::size_t Mutex::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->size();
}

}  // namespace brimlet::rt
