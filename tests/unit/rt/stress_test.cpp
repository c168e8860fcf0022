// No lost wake-ups under many threads: 8 runtime workers, tens of thousands of lock / notify / permit / message
// operations. A lost wake-up leaves a task parked for good, which the watchdog of run() turns into a failure. And a
// runtime destroyed right after a wake from another thread.
#include <sched.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "rt/broadcast.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/rwlock.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "rt_test_util.h"

namespace brimlet::rt {
namespace {

// Spawns batches of tasks that contend for one primitive, joins them from the test thread, then
// checks totals that come out right only if no operation was lost or doubled. The coroutines take
// primitives and counters by reference, so those locals are declared before the tasks and stay in
// scope until the joins are done. Extra yields move tasks between threads at awkward moments,
// often with a lock held. The last test stands apart: it builds and destroys a small runtime of
// its own in each round.
class StressTest : public testing::RtTest {
 protected:
  StressTest() : RtTest(8) {}

  // Joins in vector order; a task that ended earlier just waits to be collected. Each join has a
  // watchdog limit of its own.
  template <typename T>
  void join_all(std::vector<TaskHandle<T>>& tasks) {
    for (auto& t : tasks) {
      auto r = join(t);
      ASSERT_TRUE(r.has_value()) << r.error().what();
    }
  }
};

// Posts the rest of the coroutine to its own executor, so it really suspends and other tasks can
// run before it goes on.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The counter is a plain long, so the mutex is its only protection: two holders at once could lose
// an increment and leave the total short.
asio::awaitable<void> increment_under_lock(Mutex& mutex, long& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // Rounds 0, 7, 14 and so on try the path that does not wait. A refusal falls through to
    // lock(), so a round adds exactly one either way.
    if (i % 7 == 0) {
      if (auto guard = mutex.try_lock()) {
        ++counter;
        continue;
      }
    }
    auto guard = co_await mutex.lock();
    ++counter;
    if (i % 5 == 0) co_await yield();  // held across an await
  }
}

TEST_F(StressTest, MutexCounter) {
  Mutex mutex;
  long counter = 0;
  constexpr int kTasks = 8, kRounds = 5000;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(ex(), increment_under_lock(mutex, counter, kRounds)));
  join_all(tasks);
  // 8 tasks of 5000 rounds give 40000.
  EXPECT_EQ(counter, long{kTasks} * kRounds);
  EXPECT_FALSE(mutex.is_locked());
}

asio::awaitable<void> timed_increments(Mutex& mutex, long& counter, int rounds, std::atomic<int>& timeouts) {
  for (int i = 0; i < rounds; ++i) {
    // Real timers armed and cancelled under contention (a limit that is never reached in practice).
    auto guard = co_await mutex.lock_for(std::chrono::seconds(30));
    // An empty guard means the limit passed without the lock. The round is given up, so the
    // counter would also end one short.
    if (!guard) {
      timeouts.fetch_add(1);
      continue;
    }
    ++counter;
    if (i % 3 == 0) co_await yield();
  }
}

TEST_F(StressTest, TimedLockOnTheSystemClock) {
  Mutex mutex;
  long counter = 0;
  std::atomic<int> timeouts{0};
  constexpr int kTasks = 8, kRounds = 2000;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(ex(), timed_increments(mutex, counter, kRounds, timeouts)));
  join_all(tasks);
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
}

// The item is counted before the notification, so a consumer woken by it finds the new count.
asio::awaitable<void> produce(Notify& notify, std::atomic<int>& items, int count) {
  for (int i = 0; i < count; ++i) {
    items.fetch_add(1);
    notify.notify_one();
    // Up to 64 notifications go out between yields. Unclaimed ones merge into a single permit, so
    // the consumer cannot count wake-ups and has to read the counter.
    if (i % 64 == 0) co_await yield();
  }
}

// Takes everything available in one step: with 64 items counted and none taken, taken jumps to 64.
// An item added after the load but before the wait leaves a stored permit, so notified() returns
// and the loop looks again.
asio::awaitable<void> consume(Notify& notify, std::atomic<int>& items, int count) {
  int taken = 0;
  while (taken < count) {
    const int available = items.load();
    if (available > taken) {
      taken = available;
      continue;
    }
    co_await notify.notified();
  }
}

TEST_F(StressTest, NotifyOneProducersAndConsumers) {
  constexpr int kPairs = 4, kItems = 10000;
  // Held by pointer because the tasks keep references to the objects while the vectors still grow.
  std::vector<std::unique_ptr<Notify>> notifies;
  std::vector<std::unique_ptr<std::atomic<int>>> items;
  std::vector<TaskHandle<void>> tasks;
  for (int p = 0; p < kPairs; ++p) {
    notifies.push_back(std::make_unique<Notify>());
    items.push_back(std::make_unique<std::atomic<int>>(0));
    tasks.push_back(spawn(ex(), consume(*notifies[p], *items[p], kItems)));
    tasks.push_back(spawn(ex(), produce(*notifies[p], *items[p], kItems)));
  }
  // The joins are the whole check: a consumer returns only after it has seen all 10000 items.
  join_all(tasks);
}

// One side of a barrier: report arrival, then wait until the generation has passed this round.
asio::awaitable<void> worker(Notify& gate, Notify& coordinator, std::atomic<int>& generation,
                             std::atomic<int>& arrived, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    arrived.fetch_add(1);
    coordinator.notify_one();
    for (;;) {
      // The ticket must come before the generation check. notify_all stores nothing, so a release
      // between the check and the wait would otherwise be missed; with the ticket, that wait
      // completes.
      auto ticket = gate.ticket();
      if (generation.load() > r) break;
      co_await gate.notified(ticket);
    }
  }
}

// The arrival count is not reset, so the threshold grows: with 7 workers, round 0 waits for 7
// arrivals and round 1 for 14. No worker can arrive for the next round before this one is
// released.
asio::awaitable<void> coordinate(Notify& gate, Notify& coordinator, std::atomic<int>& generation,
                                 std::atomic<int>& arrived, int workers, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    while (arrived.load() < workers * (r + 1)) co_await coordinator.notified();
    // Stored before the wake-up, so a woken worker finds the new generation and leaves its loop.
    generation.store(r + 1);
    gate.notify_all();
  }
}

TEST_F(StressTest, NotifyAllRounds) {
  constexpr int kWorkers = 7, kRounds = 2000;
  Notify gate, coordinator;
  std::atomic<int> generation{0}, arrived{0};
  std::vector<TaskHandle<void>> tasks;
  for (int w = 0; w < kWorkers; ++w) tasks.push_back(spawn(ex(), worker(gate, coordinator, generation, arrived, kRounds)));
  tasks.push_back(spawn(ex(), coordinate(gate, coordinator, generation, arrived, kWorkers, kRounds)));
  join_all(tasks);
  EXPECT_EQ(generation.load(), kRounds);
}

// With both semaphores at 0, the starting side releases theirs and waits on its own; the other
// side takes that permit and answers. Two sides that both waited first would block for good.
asio::awaitable<void> bounce(Semaphore& mine, Semaphore& theirs, int rounds, bool starts) {
  for (int i = 0; i < rounds; ++i) {
    if (starts) theirs.release();
    auto permit = co_await mine.acquire();
    // Dropping the permit normally would return it to this semaphore, and the next acquire would
    // succeed without the partner.
    permit.forget();
    if (!starts) theirs.release();
  }
}

TEST_F(StressTest, SemaphorePingPong) {
  constexpr int kPairs = 4, kRounds = 5000;
  std::vector<std::unique_ptr<Semaphore>> sems;
  std::vector<TaskHandle<void>> tasks;
  for (int p = 0; p < kPairs; ++p) {
    sems.push_back(std::make_unique<Semaphore>(0));
    sems.push_back(std::make_unique<Semaphore>(0));
    auto& a = *sems[sems.size() - 2];
    auto& b = *sems[sems.size() - 1];
    tasks.push_back(spawn(ex(), bounce(a, b, kRounds, true)));
    tasks.push_back(spawn(ex(), bounce(b, a, kRounds, false)));
  }
  join_all(tasks);
  // Every release was matched by one forgotten permit, so nothing is left over.
  for (auto& s : sems) EXPECT_EQ(s->available(), 0u);
}

// The two fields are equal whenever no writer is inside the lock.
struct Pair {
  long a = 0;
  long b = 0;
};

asio::awaitable<void> write_pairs(RwLock& lock, Pair& pair, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await lock.write();
    ++pair.a;
    // Suspends with the fields unequal and the write lock held, which gives readers every chance
    // to see a half write.
    if (i % 3 == 0) co_await yield();
    ++pair.b;
  }
}

asio::awaitable<void> read_pairs(RwLock& lock, Pair& pair, int rounds, std::atomic<int>& torn) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await lock.read();
    if (pair.a != pair.b) torn.fetch_add(1);
    // Keeps the read lock across a suspension, so readers overlap and writers have to queue.
    if (i % 4 == 0) co_await yield();
  }
}

TEST_F(StressTest, RwLockReadersNeverSeeAHalfWrite) {
  RwLock lock;
  Pair pair;
  std::atomic<int> torn{0};
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 2; ++i) tasks.push_back(spawn(ex(), write_pairs(lock, pair, 4000)));
  for (int i = 0; i < 6; ++i) tasks.push_back(spawn(ex(), read_pairs(lock, pair, 4000, torn)));
  join_all(tasks);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(pair.a, 8000);
  EXPECT_EQ(pair.b, 8000);
}

// Checks each value as well as the sum, since a gap and a duplicate could cancel out in a total.
// Closing is the only error accepted; a stream that ends early shows up as a small sum.
asio::awaitable<long> sum_messages(BroadcastReceiver<int> rx) {
  long sum = 0;
  int expected = 0;
  for (;;) {
    auto r = co_await rx.receive();
    if (!r) {
      EXPECT_TRUE(r.error().closed());
      co_return sum;
    }
    EXPECT_EQ(*r, expected);
    ++expected;
    sum += *r;
  }
}

// Owns the sender, so the channel closes when this coroutine ends, and that lets the receivers
// return.
asio::awaitable<void> send_messages(BroadcastSender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    tx.send(i);
    if (i % 32 == 0) co_await yield();
  }
}

TEST_F(StressTest, BroadcastToSeveralReceivers) {
  constexpr int kMessages = 10000, kReceivers = 6;
  auto [tx, rx] = broadcast<int>(kMessages);
  std::vector<TaskHandle<long>> receivers;
  // Subscribed before the sender is spawned, so every receiver starts at message 0.
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(spawn(ex(), sum_messages(rx.resubscribe())));
  { auto unused = std::move(rx); }
  auto sender = spawn(ex(), send_messages(std::move(tx), kMessages));
  ASSERT_TRUE(join(sender).has_value());
  // The sum of 0 to 9999 is 49995000.
  for (auto& r : receivers) EXPECT_EQ(join(r).value(), long{kMessages} * (kMessages - 1) / 2);
}

asio::awaitable<int> answer_later(OneshotSender<int> tx, int v) {
  // Gives the receiver time to park, so the send has to wake it.
  co_await yield();
  (void)tx.send(v);
  co_return 0;
}

asio::awaitable<long> oneshot_round_trips(int count) {
  auto ex = co_await asio::this_coro::executor;
  long sum = 0;
  for (int i = 0; i < count; ++i) {
    auto [tx, rx] = oneshot<int>();
    // Spawned on this task's own executor, so the answer runs while the receive below is
    // suspended.
    auto t = spawn(ex, answer_later(std::move(tx), i));
    sum += (co_await rx.receive()).value();
    (void)co_await t.join();
  }
  co_return sum;
}

TEST_F(StressTest, OneshotRoundTrips) {
  std::vector<TaskHandle<long>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(spawn(ex(), oneshot_round_trips(2500)));
  for (auto& t : tasks) EXPECT_EQ(join(t).value(), 2500L * 2499 / 2);
}


// A coroutine woken from a thread of no runtime ends at once, and its runtime is destroyed as soon as it has: the
// waking thread may still be inside the post, releasing its copies of the runtime's executor, which must not reach
// a context already gone (the sanitizer reports the use after free).
asio::awaitable<void> wait_then_report(Notify& notify, std::atomic<bool>& parked, std::promise<void>& woken) {
  // Set just before the wait, so it means about to park. A notification that comes in between is
  // stored and ends the wait at once.
  parked.store(true);
  co_await notify.notified();
  woken.set_value();
}

TEST(RuntimeEnd, AWakeFromAnotherThreadIsDoneWithTheContextBeforeTheRuntimeGoes) {
  // On one processor the waking thread is mostly cut off inside its post, which is what the fault needs; the
  // threads made here inherit the mask.
  cpu_set_t all, one;
  // The old mask is kept so that the end of the test can restore it.
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  for (int round = 0; round < 4000; ++round) {
    // These three are declared before the runtime, since its coroutine refers to them.
    Notify notify;
    std::atomic<bool> parked{false};
    std::promise<void> woken;
    auto runtime = std::make_unique<Runtime>(1);
    spawn(runtime->executor(), wait_then_report(notify, parked, woken));  // detached: it ends on its own
    std::thread waker([&] {
      while (!parked.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // parked by now, mostly
      notify.notify_one();
    });
    woken.get_future().wait();
    // Destroyed before the join on purpose: joining first would let the post finish, and the
    // overlap under test could not occur.
    runtime.reset();
    // Joined before the round ends, because the waker still uses the locals and a joinable
    // std::thread must not be destroyed.
    waker.join();
  }
  ::sched_setaffinity(0, sizeof all, &all);
}

}  // namespace
}  // namespace brimlet::rt
