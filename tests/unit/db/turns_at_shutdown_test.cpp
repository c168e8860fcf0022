// A runtime that ends with writers still parked destroys their coroutines in whatever order its services go; the
// turn a destroyed holder gives back must not wake a waiter whose coroutine is already gone.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "db/fifo_wait.h"
#include "db/pool.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::db {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

asio::awaitable<void> hold_the_turn(std::shared_ptr<detail::FifoTurns> turns,
                                    std::shared_ptr<std::atomic<bool>> holding) {
  const bool taken = co_await turns->take(60s);
  if (!taken) co_return;
  pool::WriteTurn held(turns);
  holding->store(true);
  asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_for_the_turn(std::shared_ptr<detail::FifoTurns> turns) {
  const bool taken = co_await turns->take(1h);
  if (taken) pool::WriteTurn held(turns);
}

TEST(TurnsAtShutdown, ARuntimeEndingWithAHolderAndWaitersParkedEndsCleanly) {
  for (int round = 0; round < 20; ++round) {
    auto turns = std::make_shared<detail::FifoTurns>();
    rt::Runtime runtime{2};
    auto holding = std::make_shared<std::atomic<bool>>(false);
    auto holder = rt::spawn(runtime.executor(), hold_the_turn(turns, holding));
    // A loaded machine may run a spawned coroutine late: the test waits for the state it needs, not a fixed time.
    ASSERT_TRUE(eventually([&] { return holding->load(); }, 10s));
    std::vector<rt::TaskHandle<void>> waiters;
    for (int i = 0; i < 4; ++i) waiters.push_back(rt::spawn(runtime.executor(), wait_for_the_turn(turns)));
    ASSERT_TRUE(eventually([&] { return turns->waiting() == 4u; }, 10s));
    runtime.shutdown();
  }
}

}  // namespace
}  // namespace brimlet::db
