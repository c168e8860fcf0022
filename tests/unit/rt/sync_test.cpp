// Mutex, read-write lock, semaphore, notify and cancellation tokens: their rules, FIFO order, and cancellation of
// a task waiting on each.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <vector>

#include "rt/cancellation.h"
#include "rt/errors.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/rwlock.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "rt_test_util.h"

namespace brimlet::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Most tests build a wait queue in a known order: spawn a task, poll waiters() until it has
// parked, then spawn the next. They then release, cancel or notify from the test thread, join the
// tasks and check who got through and what state the primitive is left in. A wake-up that fails to
// come leaves a join hanging until the watchdog aborts the run. Counters shared with tasks are
// atomic because the tasks run on worker threads; one mutex test polls an io_context by hand
// instead.
class SyncTest : public testing::RtTest {};

// Records the order in which tasks got the lock.
struct Order {
  // A standard blocking mutex, separate from the one under test. It is held only for the
  // push_back, not across an await. The tests read seen without it, once the tasks that write to
  // it are done or are not running.
  std::mutex mutex;
  std::vector<int> seen;
  void add(int i) {
    std::lock_guard lock(mutex);
    seen.push_back(i);
  }
};

// Records while the guard is held, so the entries stand in the order of the grants.
asio::awaitable<void> lock_and_record(Mutex& mutex, Order& order, int i) {
  auto guard = co_await mutex.lock();
  order.add(i);
}

TEST_F(SyncTest, MutexGrantsInFifoOrder) {
  Mutex mutex;
  Order order;
  // Taken up front so that every task spawned below has to queue.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<TaskHandle<void>> tasks;
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(spawn(ex(), lock_and_record(mutex, order, i)));
    // Waiting for each task to park before spawning the next fixes its place in the queue;
    // otherwise the worker threads could let them arrive in any order.
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  // Starts the chain: each task's guard, when it goes, passes the lock to the next in line.
  held.unlock();
  for (auto& t : tasks) ASSERT_TRUE(join(t).has_value());
  std::vector<int> expected;
  for (int i = 0; i < kTasks; ++i) expected.push_back(i);
  EXPECT_EQ(order.seen, expected);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(SyncTest, TryLockIsRefusedWhileOthersWait) {
  Mutex mutex;
  Order order;
  auto held = mutex.try_lock();
  auto waiter = spawn(ex(), lock_and_record(mutex, order, 1));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  held.unlock();  // handed straight to the waiter: no barging in between
  EXPECT_TRUE(join(waiter).has_value());
  // The waiter's guard went with its frame before the join returned, so the lock is free again.
  auto again = mutex.try_lock();
  EXPECT_TRUE(again.owns_lock());
}

// The same rule without threads or timing: one io_context polled by the test, so every step is observed in
// between. The window that matters is after unlock, when the lock has been handed to the parked waiter but the
// waiter has not run yet: a try_lock there must not take it.
TEST(MutexExclusion, TryLockNeverTakesALockThatIsHeldOrHandedToAParkedWaiter) {
  asio::io_context ctx;
  Mutex mutex;
  Order order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  asio::co_spawn(ctx, lock_and_record(mutex, order, 1), asio::detached);
  // Runs whatever is ready and returns without blocking: the coroutine starts, finds the lock
  // taken and parks.
  ctx.poll();
  ASSERT_EQ(mutex.waiters(), 1u);
  EXPECT_FALSE(mutex.try_lock()) << "held, with a waiter parked";

  held.unlock();
  // The waiter has already left the queue although its coroutine has not resumed, so an empty
  // queue does not mean a free lock.
  EXPECT_EQ(mutex.waiters(), 0u);
  EXPECT_TRUE(mutex.is_locked()) << "ownership passes straight to the waiter";
  EXPECT_FALSE(mutex.try_lock()) << "handed to the waiter, which has not run yet";
  EXPECT_TRUE(order.seen.empty());

  // Runs the pending resumption: the waiter records itself, ends and releases the lock.
  ctx.poll();
  EXPECT_EQ(order.seen, std::vector<int>{1});
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(SyncTest, CancellingAMutexWaiterLeavesTheQueueIntact) {
  Mutex mutex;
  Order order;
  auto held = mutex.try_lock();
  auto first = spawn(ex(), lock_and_record(mutex, order, 1));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  auto second = spawn(ex(), lock_and_record(mutex, order, 2));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 2; }));
  // Aborts the head of the queue while the lock is still held, so the second waiter has to move up
  // without being granted anything yet.
  first.abort();
  auto aborted = join(first);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().is_cancelled());
  // Checked after the join, when the aborted wait is sure to have left the queue.
  EXPECT_EQ(mutex.waiters(), 1u);
  held.unlock();
  EXPECT_TRUE(join(second).has_value());
  EXPECT_EQ(order.seen, std::vector<int>{2});
}

asio::awaitable<void> read_and_hold(RwLock& lock, Notify& release, std::atomic<int>& inside) {
  auto guard = co_await lock.read();
  // The ticket comes before the count the test waits for: a release sent before this reader parks is not missed.
  auto ticket = release.ticket();
  ++inside;
  // Keeps the read guard until the test sends the release, so the test decides how long the
  // readers stay in.
  co_await release.notified(ticket);
  --inside;
}

asio::awaitable<void> write_once(RwLock& lock, std::atomic<int>& writes) {
  auto guard = co_await lock.write();
  ++writes;
}

TEST_F(SyncTest, RwLockReadersShareAndAWriterWaitsForThem) {
  RwLock lock;
  Notify release;
  std::atomic<int> inside{0}, writes{0};
  auto r1 = spawn(ex(), read_and_hold(lock, release, inside));
  auto r2 = spawn(ex(), read_and_hold(lock, release, inside));
  ASSERT_TRUE(eventually([&] { return inside.load() == 2; }));  // both readers in at once
  EXPECT_EQ(lock.readers(), 2u);
  // Refused because readers are inside; the writer spawned next has to queue for the same reason.
  EXPECT_FALSE(lock.try_write());
  auto w = spawn(ex(), write_once(lock, writes));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));
  EXPECT_FALSE(lock.try_read());  // a waiting writer holds back new readers
  // One call frees both readers: each took its ticket before raising the count, and the count was
  // seen at 2.
  release.notify_all();
  EXPECT_TRUE(join(r1).has_value());
  EXPECT_TRUE(join(r2).has_value());
  // The writer can finish only after both read guards are gone.
  EXPECT_TRUE(join(w).has_value());
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.write_locked());
}

asio::awaitable<void> read_once(RwLock& lock, std::atomic<int>& reads) {
  auto guard = co_await lock.read();
  ++reads;
}

TEST_F(SyncTest, RwLockCancelledWriterLetsTheReadersBehindIt) {
  RwLock lock;
  std::atomic<int> writes{0}, reads{0};
  // The test's own read lock blocks the writer, and the waiting writer in turn holds back the
  // reader spawned after it.
  auto held = lock.try_read();
  ASSERT_TRUE(held);
  auto writer = spawn(ex(), write_once(lock, writes));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));
  auto reader = spawn(ex(), read_once(lock, reads));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 2; }));
  writer.abort();  // the reader behind it may now share with the reader holding the lock
  EXPECT_TRUE(join(writer).error().is_cancelled());
  // Succeeds while held is still in place, so the reader did share the lock. Had the cancelled
  // writer left the queue stuck, this join would not return.
  EXPECT_TRUE(join(reader).has_value());
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(writes.load(), 0);
}

// Needs all n permits at once and gives them back when the frame ends.
asio::awaitable<void> acquire_and_count(Semaphore& sem, std::size_t n, std::atomic<int>& got) {
  auto permit = co_await sem.acquire(n);
  EXPECT_EQ(permit.count(), n);
  ++got;
}

TEST_F(SyncTest, SemaphorePermitsAndFairness) {
  // The count goes from 3 to 1 with the first acquire. Releasing those 2 makes 3, just enough for
  // the big request, which takes them all and returns them when it ends.
  Semaphore sem(3);
  auto a = sem.try_acquire(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(sem.try_acquire(2));
  std::atomic<int> got{0};
  auto big = spawn(ex(), acquire_and_count(sem, 3, got));
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  EXPECT_FALSE(sem.try_acquire(1));  // one permit is free, but the big request is first in line
  a.release();
  EXPECT_TRUE(join(big).has_value());
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(sem.available(), 3u);
  {
    auto p = sem.try_acquire(1);
    // The permit is given up without going back, so the count stays at 2 after the scope closes.
    p.forget();
  }
  EXPECT_EQ(sem.available(), 2u);
  // Adds a permit that no guard stands for, which makes up for the forgotten one.
  sem.release(1);
  EXPECT_EQ(sem.available(), 3u);
}

TEST_F(SyncTest, CancellingTheFirstSemaphoreWaiterServesTheNext) {
  Semaphore sem(1);
  auto held = sem.try_acquire(1);
  std::atomic<int> got{0};
  // Asks for 2 where only 1 exists, so it stays at the head of the queue until it is aborted.
  auto big = spawn(ex(), acquire_and_count(sem, 2, got));
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  auto small = spawn(ex(), acquire_and_count(sem, 1, got));
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 2; }));
  held.release();  // one free permit: still not enough for the first in line
  EXPECT_EQ(sem.waiters(), 2u);
  big.abort();
  EXPECT_TRUE(join(big).error().is_cancelled());
  // With the big request gone, the one free permit is enough for the next in line. It returns it
  // on ending, which leaves 1 available.
  EXPECT_TRUE(join(small).has_value());
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(sem.available(), 1u);
}

asio::awaitable<void> wait_notified(Notify& notify, std::atomic<int>& woken) {
  co_await notify.notified();
  ++woken;
}

// With nobody waiting, two notifications merge into one permit, so the second try_notified() finds
// nothing.
TEST_F(SyncTest, NotifyOneStoresAtMostOnePermit) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(notify.try_notified());
  EXPECT_FALSE(notify.try_notified());
  std::atomic<int> woken{0};
  notify.notify_one();
  // Without the stored permit this would wait until the watchdog ends the run.
  run(wait_notified(notify, woken));  // takes the stored permit without waiting
  EXPECT_EQ(woken.load(), 1);
}

TEST_F(SyncTest, NotifyAllWakesEveryCurrentWaiterAndStoresNothing) {
  Notify notify;
  std::atomic<int> woken{0};
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(spawn(ex(), wait_notified(notify, woken)));
  // All five must be parked first: notify_all stores nothing, so a task that came later would wait
  // for good.
  ASSERT_TRUE(eventually([&] { return notify.waiters() == 5; }));
  notify.notify_all();
  for (auto& t : tasks) EXPECT_TRUE(join(t).has_value());
  EXPECT_EQ(woken.load(), 5);
  EXPECT_FALSE(notify.try_notified());
}

TEST_F(SyncTest, NotifyOneWakesTheLongestWaiter) {
  Notify notify;
  std::atomic<int> first{0}, second{0};
  auto a = spawn(ex(), wait_notified(notify, first));
  ASSERT_TRUE(eventually([&] { return notify.waiters() == 1; }));
  auto b = spawn(ex(), wait_notified(notify, second));
  ASSERT_TRUE(eventually([&] { return notify.waiters() == 2; }));
  notify.notify_one();
  EXPECT_TRUE(join(a).has_value());
  // The second task is still parked, and is aborted next so that it ends before the locals it
  // refers to go.
  EXPECT_EQ(second.load(), 0);
  b.abort();
  EXPECT_TRUE(join(b).error().is_cancelled());
  // The notification was used up by the first task, and the cancelled wait left no permit behind.
  EXPECT_FALSE(notify.try_notified());
}

TEST_F(SyncTest, SemaphoreWaiterCancelled) {
  Semaphore sem(0);
  std::atomic<int> got{0};
  auto t = spawn(ex(), acquire_and_count(sem, 1, got));
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  t.abort();
  EXPECT_TRUE(join(t).error().is_cancelled());
  EXPECT_EQ(sem.waiters(), 0u);
  // With the cancelled waiter out of the queue, the new permit stays available instead of going to
  // a dead wait.
  sem.release(1);
  EXPECT_EQ(sem.available(), 1u);  // nothing was taken by the cancelled waiter
}

// The token is taken by value; the copy shares its state with the caller's token, so cancelling
// that one ends this wait.
asio::awaitable<void> wait_token(CancellationToken token, std::atomic<int>& woken) {
  co_await token.cancelled();
  ++woken;
}

TEST_F(SyncTest, CancellingAParentCancelsItsChildrenButNotTheOtherWay) {
  CancellationToken root;
  // The tree is root, child and grandchild in one line, with sibling as a second child of root.
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();
  std::atomic<int> woken{0};
  // No need to wait for these two to park: a wait on a token that is already cancelled completes
  // at once, so either order gives the same count.
  auto waits_on_grandchild = spawn(ex(), wait_token(grandchild, woken));
  auto waits_on_root = spawn(ex(), wait_token(root, woken));

  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  root.cancel();
  // Read straight after cancel() with no polling: the whole subtree is marked by the time the call
  // returns.
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(join(waits_on_grandchild).has_value());
  EXPECT_TRUE(join(waits_on_root).has_value());
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
  run(wait_token(root, woken));                       // completes at once
  EXPECT_EQ(woken.load(), 3);
}

TEST_F(SyncTest, ChildTokensCanBeDroppedBeforeTheParentIsCancelled) {
  CancellationToken root;
  // Each pass drops a child and a grandchild, so 200 tokens are gone before root is cancelled. The
  // cancel must still reach the one that was kept.
  for (int i = 0; i < 100; ++i) {
    auto child = root.child_token();
    auto grandchild = child.child_token();
  }
  auto kept = root.child_token();
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST_F(SyncTest, AWaitOnATokenIsCancelledWithItsTask) {
  CancellationToken token;
  std::atomic<int> woken{0};
  auto t = spawn(ex(), wait_token(token, woken));
  // Gives the task time to reach its wait. The checks do not depend on it, since a task aborted
  // before it starts also reports cancellation.
  std::this_thread::sleep_for(1ms);
  t.abort();
  EXPECT_TRUE(join(t).error().is_cancelled());
  // Aborting the task ends its wait but leaves the token alone, so others holding it are not
  // affected.
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(woken.load(), 0);
}

}  // namespace
}  // namespace brimlet::rt
