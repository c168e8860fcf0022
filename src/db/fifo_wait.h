#pragma once
// One waiter of a first-come-first-served queue: the owner grants it from any thread; the waiting coroutine
// wakes on the grant or at its deadline. Used by the pool, the background admission gate and the write turns.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

namespace brimlet::db::detail {

class FifoWaiter {
 public:
  explicit FifoWaiter(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  // Called by the owner under its own lock.
  void grant() { channel_.try_send(asio::error_code{}, true); }
  // Waits for a grant or the timeout; the owner decides afterwards, under its lock, what was granted.
  asio::awaitable<void> wait(std::chrono::steady_clock::duration timeout);

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// A turn with one holder at a time: the ones who ask while it is held wait in the order they asked, and the holder
// hands it on (from any thread) to the first of them. No one polls: a waiter sleeps until it is its turn.
class FifoTurns {
 public:
  // Takes the turn, after those who asked before; false when the timeout came first (the asker left the queue).
  asio::awaitable<bool> take(std::chrono::steady_clock::duration timeout);
  // Gives the turn to the first waiter, or frees it when none waits. Only the holder calls it.
  void hand_on();
  std::size_t waiting() const;

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    FifoWaiter wake;
    bool granted = false;
  };
  mutable std::mutex mutex_;
  bool taken_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace brimlet::db::detail
