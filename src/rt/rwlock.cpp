/*
 * Readers and a writer share one lock state, which the guards keep alive through shared ownership.
 * A request first tries to enter at once and otherwise parks in a FIFO queue. Unlocking, or a
 * waiter leaving, runs the grant loop, which books the hold on the waiter's behalf before waking
 * it, so the resumed coroutine only wraps that hold in a guard.
 */
#include "rt/rwlock.h"

#include "rt/detail/wait_queue.h"
#include "rt/errors.h"

namespace brimlet::rt {
namespace detail {
namespace {
constexpr std::uintptr_t kRead = 0;
constexpr std::uintptr_t kWrite = 1;
}  // namespace

struct RwLockState : WaitQueue {
  std::size_t readers = 0;  // under `mutex`
  bool writer = false;

  bool try_read() {
    // A queued waiter turns newcomers away even when only readers hold the lock; otherwise a
    // steady flow of readers could overtake a parked writer.
    if (writer || !empty()) return false;
    ++readers;
    return true;
  }
  bool try_write() {
    if (writer || readers > 0 || !empty()) return false;
    writer = true;
    return true;
  }
  // Lock held: lets in whoever is first in line, all consecutive readers at once.
  void grant_next() {
    // The loop relies on wake() taking the waiter off the queue. With the lock free and R R W R
    // queued, both leading readers enter (readers == 2), then W stops the loop and the last R
    // stays behind it.
    while (Waiter* next = front()) {
      if (next->arg == kWrite) {
        if (writer || readers > 0) return;
        writer = true;
        wake(next);
        return;
      }
      if (writer) return;
      ++readers;
      wake(next);
    }
  }
  // The leaver may have been what blocked the line: with one reader inside and W R queued, W
  // leaving lets R in at once.
  void waiter_left() override { grant_next(); }
  void read_unlock() {
    std::lock_guard lock(mutex);
    if (--readers == 0) grant_next();
  }
  void write_unlock() {
    std::lock_guard lock(mutex);
    // Cleared first, since grant_next() admits nobody while `writer` is set.
    writer = false;
    grant_next();
  }
};

}  // namespace detail

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ReadGuard::unlock() noexcept {
  // Emptying state_ first makes a second unlock, or the destructor after it, do nothing; the local
  // copy keeps the mutex alive until read_unlock() has returned.
  if (auto state = std::move(state_)) state->read_unlock();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void WriteGuard::unlock() noexcept {
  if (auto state = std::move(state_)) state->write_unlock();
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}

RwLock::~RwLock() {
  std::lock_guard lock(state_->mutex);
  state_->cancel_all();
}

ReadGuard RwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  return state_->try_read() ? ReadGuard(state_) : ReadGuard();
}

WriteGuard RwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  return state_->try_write() ? WriteGuard(state_) : WriteGuard();
}

asio::awaitable<ReadGuard> RwLock::read() {
  // The coroutine's own reference: after the wait it no longer touches the RwLock, which may be
  // gone by then.
  auto state = state_;
  if (auto guard = try_read()) co_return std::move(guard);
  auto result = co_await detail::park(state, [s = state.get()](detail::Waiter& w) {
    w.arg = detail::kRead;
    return s->try_read();
  });
  if (result.status != detail::WaitStatus::granted) throw_cancelled();
  // Adopts the read already counted by the grant, so it must exist before the late-cancel throw or
  // `readers` would never drop back.
  ReadGuard guard(state);
  if (result.late_cancel) throw_cancelled();  // the guard lets the next one in
  co_return std::move(guard);
}

asio::awaitable<WriteGuard> RwLock::write() {
  auto state = state_;
  if (auto guard = try_write()) co_return std::move(guard);
  auto result = co_await detail::park(state, [s = state.get()](detail::Waiter& w) {
    w.arg = detail::kWrite;
    return s->try_write();
  });
  if (result.status != detail::WaitStatus::granted) throw_cancelled();
  WriteGuard guard(state);
  if (result.late_cancel) throw_cancelled();
  co_return std::move(guard);
}

std::size_t RwLock::readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

bool RwLock::write_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer;
}

std::size_t RwLock::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->size();
}

}  // namespace brimlet::rt
