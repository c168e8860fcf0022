#pragma once
// A long run of work on a runtime worker steps aside now and then. With as many workers as cores, a task that never
// suspends keeps what is queued behind it (a user's command among it) waiting for as long as it runs: a pull or an
// expansion that only suspends when it must wait for something took a worker for hundreds of milliseconds at a time.
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace brimlet::rt {

// Goes to the back of the runtime's queue once.
inline asio::awaitable<void> yield_now() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Steps aside once the task has run for `every` since it last did.
class YieldEvery {
 public:
  using Clock = std::chrono::steady_clock;
  explicit YieldEvery(Clock::duration every) : every_(every), since_(Clock::now()) {}
  bool due() const { return Clock::now() - since_ >= every_; }
  asio::awaitable<void> step() {
    if (!due()) co_return;
    co_await yield_now();
    since_ = Clock::now();
  }

 private:
  Clock::duration every_;
  Clock::time_point since_;
};

}  // namespace brimlet::rt
