// Tasks: spawn and join, abort resuming a pending await with cancellation, join with a timeout on a manual clock,
// detached tasks logging what escapes, spawn_blocking, and the cancel-safety of a grant that meets a late cancel.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/setup.h"
#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/errors.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "rt_test_util.h"

namespace brimlet::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class TaskTest : public testing::RtTest {};

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<int> fail() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST_F(TaskTest, JoinReturnsTheValue) {
  auto handle = spawn(ex(), answer());
  auto result = join(handle);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(handle.finished());
}

TEST_F(TaskTest, BlockOnRunsToTheEndOrRethrows) {
  EXPECT_EQ(block_on(ex(), answer()), 42);
  EXPECT_THROW(block_on(ex(), fail()), std::runtime_error);
}

TEST_F(TaskTest, JoinReportsAFailureWithItsException) {
  auto handle = spawn(ex(), fail());
  auto result = join(handle);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_failure());
  EXPECT_FALSE(result.error().is_cancelled());
  EXPECT_STREQ(result.error().what(), "boom");
  EXPECT_THROW(result.error().rethrow(), std::runtime_error);
}

asio::awaitable<int> wait_on(Notify& notify, std::atomic<bool>& resumed_with_cancel) {
  try {
    co_await notify.notified();
  } catch (const std::system_error& e) {
    resumed_with_cancel = is_cancellation(e);
    throw;
  }
  co_return 1;
}

TEST_F(TaskTest, AbortResumesThePendingAwaitWithCancellationAndJoinReportsIt) {
  Notify notify;
  std::atomic<bool> resumed_with_cancel{false};
  auto handle = spawn(ex(), wait_on(notify, resumed_with_cancel));
  ASSERT_TRUE(eventually([&] { return notify.waiters() == 1; }));
  EXPECT_FALSE(handle.finished());
  handle.abort();
  auto result = join(handle);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(is_cancellation(result.error().exception));
  EXPECT_TRUE(resumed_with_cancel);
  EXPECT_EQ(notify.waiters(), 0u);
  EXPECT_FALSE(notify.try_notified());  // the abort did not leave a permit behind
}

TEST_F(TaskTest, AbortFromAnotherThreadViaAbortHandle) {
  Notify notify;
  std::atomic<bool> resumed_with_cancel{false};
  auto handle = spawn(ex(), wait_on(notify, resumed_with_cancel));
  ASSERT_TRUE(eventually([&] { return notify.waiters() == 1; }));
  std::thread([abort = handle.abort_handle()] { abort.abort(); }).join();
  auto result = join(handle);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST_F(TaskTest, AbortAfterFinishingKeepsTheValue) {
  auto handle = spawn(ex(), answer());
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  handle.abort();
  auto result = join(handle);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
}

asio::awaitable<void> abort_then_join(Notify& notify, std::atomic<bool>& flag) {
  auto ex = co_await asio::this_coro::executor;
  // Spawned on our own strand (nested in it), so it cannot start before we abort it.
  auto inner = spawn(ex, wait_on(notify, flag));
  inner.abort();
  auto result = co_await inner.join();
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST_F(TaskTest, AbortBeforeTheTaskRan) {
  Notify notify;
  std::atomic<bool> flag{false};
  run(abort_then_join(notify, flag));
  EXPECT_EQ(notify.waiters(), 0u);
}

asio::awaitable<void> join_with_limit(TaskHandle<int>& handle, ManualClock& clock, bool& timed_out,
                                      int& value) {
  auto first = co_await handle.join_for(10s, clock);
  timed_out = !first.has_value();
  auto second = co_await handle.join_for(10s, clock);  // joined again after the limit
  value = second.value().value();
}

TEST_F(TaskTest, JoinWithTimeoutOnAManualClock) {
  ManualClock clock;
  Notify notify;
  std::atomic<bool> flag{false};
  auto handle = spawn(ex(), wait_on(notify, flag));
  bool timed_out = false;
  int value = 0;
  auto joiner = spawn(ex(), join_with_limit(handle, clock, timed_out, value));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(9s);
  EXPECT_FALSE(joiner.finished());
  clock.advance(1s);  // 10 s: the first join gives up, the task runs on
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_FALSE(handle.finished());
  notify.notify_one();
  ASSERT_TRUE(join(joiner).has_value());
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(clock.pending_timers(), 0u);  // the second join's timer was cancelled when the task finished
}

asio::awaitable<void> throws_logic_error() {
  throw std::logic_error("escaped from a detached task");
  co_return;
}

TEST_F(TaskTest, SpawnDetachedLogsAnEscapedException) {
  auto dir = std::filesystem::temp_directory_path() / ("brimlet-rt-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  logging::InstallOptions options;
  options.dir = dir;
  options.to_stdout = false;
  options.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  ASSERT_FALSE(logging::install(options).has_value());
  spawn_detached(ex(), throws_logic_error(), "rt-test-task");
  auto read_log = [&] {
    std::ifstream in(dir / "brimlet.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  bool logged = eventually([&] { return read_log().find("escaped from a detached task") != std::string::npos; });
  std::string log = read_log();
  logging::uninstall();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(logged) << log;
  EXPECT_NE(log.find("rt-test-task"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
}

asio::awaitable<void> blocking_round_trip(std::thread::id& pool_thread, bool& back_on_strand, int& value) {
  auto ex = co_await asio::this_coro::executor;
  value = co_await spawn_blocking([&pool_thread] {
    pool_thread = std::this_thread::get_id();
    std::this_thread::sleep_for(5ms);
    return 7;
  });
  auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  back_on_strand = strand != nullptr && strand->running_in_this_thread();
}

TEST_F(TaskTest, SpawnBlockingRunsOnThePoolAndResumesOnTheTaskExecutor) {
  std::thread::id pool_thread;
  bool back_on_strand = false;
  int value = 0;
  run(blocking_round_trip(pool_thread, back_on_strand, value));
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(back_on_strand);
  EXPECT_NE(pool_thread, std::thread::id());
  EXPECT_NE(pool_thread, std::this_thread::get_id());
}

asio::awaitable<void> blocking_throws() {
  co_await spawn_blocking([]() -> void { throw std::runtime_error("blocking failed"); });
}

TEST_F(TaskTest, SpawnBlockingPassesTheExceptionBack) {
  EXPECT_THROW(run(blocking_throws()), std::runtime_error);
}

struct BlockingFlags {
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};

asio::awaitable<int> blocking_until(std::shared_ptr<BlockingFlags> flags) {
  // Named before the co_await: GCC 12 destroys a capturing lambda temporary in a co_await expression twice.
  auto work = [flags] {
    flags->started = true;
    while (!flags->release) std::this_thread::sleep_for(1ms);
    flags->ended = true;
    return 3;
  };
  co_return co_await spawn_blocking(std::move(work));
}

TEST_F(TaskTest, AbortDuringSpawnBlockingResumesAtOnce) {
  auto flags = std::make_shared<BlockingFlags>();
  auto handle = spawn(ex(), blocking_until(flags));
  ASSERT_TRUE(eventually([&] { return flags->started.load(); }));
  handle.abort();
  auto result = join(handle);  // does not wait for the blocking work
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_FALSE(flags->ended.load());
  EXPECT_EQ(flags.use_count(), 2);  // ours and the blocking work's
  flags->release = true;
  EXPECT_TRUE(eventually([&] { return flags->ended.load(); }));  // runs to its end; the result is dropped
}

// A grant that is already posted when the cancellation arrives is handed back (the cancel-safety every select and
// timeout relies on). Provoked deterministically: on the waiter's own strand, grant and then emit at once.
asio::awaitable<void> note_outcome(asio::awaitable<void> op, std::atomic<int>& outcome) {
  try {
    co_await std::move(op);
    outcome = 1;
  } catch (const std::system_error& e) {
    outcome = is_cancellation(e) ? 2 : 3;
  }
}

asio::awaitable<void> lock_and_hold(Mutex& mutex) {
  auto guard = co_await mutex.lock();
  ADD_FAILURE() << "the late-cancelled lock must not be delivered";
}

// Waits until everything queued on the strand before this call has run.
void drain(asio::strand<asio::io_context::executor_type>& strand) {
  std::atomic<bool> ran{false};
  asio::post(strand, [&ran] { ran = true; });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
}

TEST_F(TaskTest, AGrantMeetingALateCancelIsHandedBack) {
  auto strand = asio::make_strand(runtime_.context());
  asio::cancellation_signal signal;
  Notify notify;
  std::atomic<int> outcome{0};
  std::atomic<bool> done{false};  // the signal must outlive the coroutine's completion
  asio::co_spawn(strand, note_outcome(notify.notified(), outcome),
                 asio::bind_cancellation_slot(signal.slot(), [&done](std::exception_ptr) { done = true; }));
  ASSERT_TRUE(eventually([&] { return notify.waiters() == 1; }));
  asio::post(strand, [&] {
    notify.notify_one();                              // grant: the completion is posted behind us
    signal.emit(asio::cancellation_type::terminal);  // then the cancellation, before it runs
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  drain(strand);
  EXPECT_EQ(outcome.load(), 2);
  EXPECT_TRUE(notify.try_notified());  // the permit was passed on, not lost

  Mutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  asio::cancellation_signal signal2;
  std::atomic<int> outcome2{0};
  std::atomic<bool> done2{false};
  asio::co_spawn(strand, note_outcome(lock_and_hold(mutex), outcome2),
                 asio::bind_cancellation_slot(signal2.slot(), [&done2](std::exception_ptr) { done2 = true; }));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  asio::post(strand, [&] {
    held.unlock();  // hands the lock to the waiter
    signal2.emit(asio::cancellation_type::terminal);
  });
  ASSERT_TRUE(eventually([&] { return done2.load(); }));
  drain(strand);
  EXPECT_EQ(outcome2.load(), 2);
  EXPECT_FALSE(mutex.is_locked());  // passed on and released, not leaked
}

// A task that holds `alive` while it waits; the pointer expires once the task's frame is gone.
asio::awaitable<void> hold_while(std::shared_ptr<int> alive, asio::awaitable<void> wait) {
  co_await std::move(wait);
  ++*alive;
}

asio::awaitable<void> lock_once(Mutex& mutex) { auto guard = co_await mutex.lock(); }

// A runtime that stops with tasks still parked frees them, and with them what they hold: a parked wait keeps itself
// alive, so nothing else would. The primitives they waited on stay usable.
TEST(RuntimeStop, TasksStillParkedAreFreedAndThePrimitivesStayUsable) {
  ManualClock clock;
  Mutex mutex;
  Notify notify;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<std::weak_ptr<int>> tasks;
  {
    Runtime runtime(2);
    auto park = [&](asio::awaitable<void> wait) {
      auto alive = std::make_shared<int>(0);
      tasks.push_back(alive);
      spawn_detached(runtime.executor(), hold_while(std::move(alive), std::move(wait)), "parked");
    };
    park(lock_once(mutex));
    park(notify.notified());
    park(clock.sleep_for(1h));
    park(system_clock().sleep_for(1h));
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1 && notify.waiters() == 1; }));
    ASSERT_TRUE(clock.wait_for_timers(1));
    for (const auto& task : tasks) EXPECT_FALSE(task.expired());
    runtime.shutdown();
    for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_TRUE(tasks[i].expired()) << "task " << i;
  }
  EXPECT_EQ(mutex.waiters(), 0u);
  EXPECT_EQ(notify.waiters(), 0u);
  EXPECT_EQ(clock.pending_timers(), 0u);
  held.unlock();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

// The same for a wait that was granted, but whose context stopped before the grant could run.
TEST(RuntimeStop, AGrantThatNeverRanFreesItsTask) {
  Notify notify;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> task = alive;
  {
    asio::io_context context;
    asio::co_spawn(context, hold_while(std::move(alive), notify.notified()), asio::detached);
    context.poll();
    ASSERT_EQ(notify.waiters(), 1u);
    notify.notify_one();  // the grant is posted to the context, which never runs it
    EXPECT_FALSE(task.expired());
  }
  EXPECT_TRUE(task.expired());
}

}  // namespace
}  // namespace brimlet::rt
