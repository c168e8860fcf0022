// The body-fetch slot table: one holder per message at a time, and no entry left behind once every holder and
// waiter is gone, cancelled waits included.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "mail/reading/body_fetch_slot.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::mail::reading {
namespace {

using namespace std::chrono_literals;

TEST(BodyFetchSlot, ThousandConcurrentOpensOfFiftyMessagesLeaveNoEntry) {
  rt::Runtime runtime{4};
  std::mutex mutex;
  std::map<std::string, int> inside, worst;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < 1'000; ++i) {
    const std::string id = "m" + std::to_string(i % 50);
    asio::co_spawn(
        runtime.executor(),
        [&, id]() -> asio::awaitable<void> {
          auto slot = co_await acquire_body_fetch_slot(id);
          {
            std::lock_guard lock(mutex);
            worst[id] = std::max(worst[id], ++inside[id]);
          }
          asio::steady_timer pause(co_await asio::this_coro::executor, 100us);
          co_await pause.async_wait(asio::use_awaitable);
          {
            std::lock_guard lock(mutex);
            --inside[id];
          }
          slot.release();
          if (++finished == 1'000) all_done.set_value();
        },
        asio::detached);
  }
  ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready);
  for (const auto& [id, most] : worst) EXPECT_EQ(most, 1) << id;
  EXPECT_EQ(worst.size(), 50u);
  EXPECT_EQ(body_fetch_slot_entries(), 0u);
}

TEST(BodyFetchSlot, ACancelledWaiterTakesItsEntryClaimWithIt) {
  rt::Runtime runtime{2};
  auto held = rt::block_on(runtime.executor(), acquire_body_fetch_slot("x"));
  EXPECT_EQ(body_fetch_slot_entries(), 1u);
  {
    // A waiter that is abandoned before it gets the slot.
    SlotClaim waiting("x");
    EXPECT_EQ(body_fetch_slot_entries(), 1u);
  }
  held.release();
  EXPECT_EQ(body_fetch_slot_entries(), 0u);

  // A waiter whose coroutine is torn down while parked on the lock.
  auto first = rt::block_on(runtime.executor(), acquire_body_fetch_slot("y"));
  {
    asio::io_context io;
    auto wait = []() -> asio::awaitable<void> {
      auto slot = co_await acquire_body_fetch_slot("y");
      ADD_FAILURE() << "the slot is held elsewhere";
    };
    asio::co_spawn(io, wait(), asio::detached);
    io.run_for(20ms);  // parks on the held lock
    EXPECT_EQ(body_fetch_slot_entries(), 1u);
  }  // the loop and the parked frame go
  first.release();
  EXPECT_EQ(body_fetch_slot_entries(), 0u);
}

}  // namespace
}  // namespace brimlet::mail::reading
