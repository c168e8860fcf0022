#pragma once
// An async mutex: waiting for it suspends the coroutine instead of blocking a runtime worker, so it may be held
// across awaits (a std::mutex must never be). Fair: waiters get the lock in FIFO order, handed over directly by
// unlock (no barging). lock_for gives up after a limit on an injectable clock. All waits are cancel-safe: a lock
// granted to a waiter that was cancelled meanwhile is passed on, never leaked.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rt/clock.h"

namespace brimlet::rt {

namespace detail {
struct MutexState;
}

// Owns the lock while it is not empty; unlocks when destroyed. Move-only.
class MutexGuard {
 public:
  MutexGuard() = default;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> state) noexcept : state_(std::move(state)) {}
  MutexGuard(MutexGuard&& other) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  bool owns_lock() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  void unlock() noexcept;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

class Mutex {
 public:
  Mutex();
  // Waiters still parked get the cancellation error.
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<MutexGuard> lock();
  // An empty guard (false) when the lock was not obtained within `limit`.
  asio::awaitable<MutexGuard> lock_for(Clock::duration limit, Clock& clock = system_clock());
  // An empty guard when the mutex is locked or has waiters.
  MutexGuard try_lock();

  bool is_locked() const;
  std::size_t waiters() const;
  // How many times a holder gave the lock up: a watcher that looks now and then also sees the holds that began and
  // ended between two looks.
  std::uint64_t releases() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace brimlet::rt
