// A collection's first token is asked for only once every pass of the account has ended and the locks stayed
// free a moment: the server's history build must not sit in front of a pass or the user's sync that follows.
#include "caldav/first_tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::caldav::first_tokens {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits up to `limit` for the task to end; the moment it was seen ended.
template <typename T>
std::optional<Clock::time_point> seen_ended(const rt::TaskHandle<T>& task, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (task.finished()) return Clock::now();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(FirstTokenHold, AsksOnlyOnceEveryPassLockStayedFreeAndNotForAStoppedAccount) {
  rt::Runtime runtime(2);
  auto calendar = std::make_shared<rt::Mutex>(), contacts = std::make_shared<rt::Mutex>();
  rt::CancellationToken cancel;
  const AccountHold account{calendar, cancel, {calendar, contacts}};

  // The contacts pass runs, and a user's calendar sync waits behind the calendar pass.
  auto contacts_pass = rt::block_on(runtime.executor(), contacts->lock());
  auto calendar_pass = rt::block_on(runtime.executor(), calendar->lock());
  auto users_sync = rt::spawn(runtime.executor(), [](std::shared_ptr<rt::Mutex> lock) -> asio::awaitable<void> {
    auto guard = co_await lock->lock();
    co_await rt::system_clock().sleep_for(300ms);
  }(calendar));
  auto step = rt::spawn(runtime.executor(), passes_ended(account, 500ms));
  std::this_thread::sleep_for(400ms);
  contacts_pass.unlock();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(step.finished()) << "asked while a pass still held its lock";
  calendar_pass.unlock();  // the user's sync takes the lock and holds it 300 ms
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(step.finished()) << "asked while the user's sync ran";
  ASSERT_TRUE(seen_ended(users_sync, 5s));
  const auto sync_ended = Clock::now();
  const auto asked = seen_ended(step, 5s);
  ASSERT_TRUE(asked) << "never asked once the passes had ended";
  // The locks are looked at every 100 ms: the quiet counts from the last look that found one held.
  EXPECT_GE(*asked - sync_ended, 300ms) << "asked before the locks stayed free";
  auto answered = rt::block_on(runtime.executor(), step.join());
  ASSERT_TRUE(answered);
  EXPECT_TRUE(*answered);

  // Stopping the account ends a step that waits, without asking.
  auto held = rt::block_on(runtime.executor(), calendar->lock());
  auto stopped = rt::spawn(runtime.executor(), passes_ended(account, 200ms));
  std::this_thread::sleep_for(200ms);
  cancel.cancel();
  ASSERT_TRUE(seen_ended(stopped, 5s));
  auto given_up = rt::block_on(runtime.executor(), stopped.join());
  ASSERT_TRUE(given_up);
  EXPECT_FALSE(*given_up);
}

}  // namespace
}  // namespace brimlet::caldav::first_tokens
