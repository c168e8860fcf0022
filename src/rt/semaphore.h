#pragma once
// A counting semaphore for async code: bounds how many tasks do something at once (connections, downloads)
// without blocking workers. Fair: waiters are served in FIFO order, so a large request is not starved by small
// ones. Permits come back when the SemaphorePermit guard is destroyed. Cancel-safe: permits granted to a waiter
// that was cancelled meanwhile are returned.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace brimlet::rt {

namespace detail {
struct SemaphoreState;
}

// Holds `count()` permits while not empty; releases them when destroyed. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
      : state_(std::move(state)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept : state_(std::move(other.state_)), count_(other.count_) {
    other.count_ = 0;
  }
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  void release() noexcept;
  // Keeps the permits taken for good (the semaphore has that many fewer).
  void forget() noexcept;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();  // waiters still parked get the cancellation error
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<SemaphorePermit> acquire(std::size_t count = 1);
  // An empty permit when `count` permits are not free now (or others wait before us).
  SemaphorePermit try_acquire(std::size_t count = 1);
  // Adds permits (wakes waiters in FIFO order).
  void release(std::size_t count = 1);

  std::size_t available() const;
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace brimlet::rt
