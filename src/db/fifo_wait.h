#pragma once
// One waiter of a first-come-first-served queue: the owner grants it from any thread; the waiting coroutine
// wakes on the grant or at its deadline. Used by the pool and the background admission gate.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>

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

}  // namespace brimlet::db::detail
