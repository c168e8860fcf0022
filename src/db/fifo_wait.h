#pragma once
// One waiter of a first-come-first-served queue: the owner grants it from any thread; the waiting coroutine
// wakes on the grant or at its deadline. Used by the pool, the background admission gate and the write turns.
// The wake is the runtime's own parking: a runtime that ends with waiters parked takes them off before it destroys
// their coroutines, so a turn handed on by a holder destroyed in the same ending finds nobody to wake. (A channel's
// receive, abandoned by the ending, was still counted as waiting, and the grant completed an operation that was gone.)
#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "rt/notify.h"

namespace brimlet::db::detail {

class FifoWaiter {
 public:
  // Called by the owner under its own lock; a grant before the wait is kept for it.
  void grant() { wake_.notify_one(); }
  // Waits for a grant or the timeout; the owner decides afterwards, under its lock, what was granted.
  asio::awaitable<void> wait(std::chrono::steady_clock::duration timeout);

 private:
  rt::Notify wake_;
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
    FifoWaiter wake;
    bool granted = false;
  };
  mutable std::mutex mutex_;
  bool taken_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace brimlet::db::detail
