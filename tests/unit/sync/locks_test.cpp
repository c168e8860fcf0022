// The account cancellation tokens and the named and per-folder locks: shared state between clones and requests,
// renewal, independence of different names, and waiting in arrival order. Every test uses account ids of its
// own, since the registries live as long as the process.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "rt/task.h"
#include "sync/locks.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::locks {
namespace {

using rt::testing::eventually;

// Clones and later lookups by the same account id reach one shared state, so a cancel through
// second shows in first and in a token fetched afterwards.
TEST(AccountCancelToken, ClonesShareOneTokenUntilRenewal) {
  auto first = account_cancel_token("acc-token");
  auto second = account_cancel_token("acc-token");
  EXPECT_FALSE(first.is_cancelled());
  second.cancel();
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_TRUE(account_cancel_token("acc-token").is_cancelled()) << "a cancelled token stays until renewal";
  EXPECT_FALSE(account_cancel_token("acc-token-other").is_cancelled()) << "accounts do not share tokens";

  // Renewal replaces what the registry hands out and leaves existing clones alone, so later
  // lookups get the fresh token.
  auto fresh = renew_account_cancel_token("acc-token");
  EXPECT_FALSE(fresh.is_cancelled());
  auto after = account_cancel_token("acc-token");
  EXPECT_FALSE(after.is_cancelled());
  EXPECT_TRUE(first.is_cancelled()) << "work started before the renewal keeps its cancelled clone";
  // Cancelling through after and reading fresh shows that the renewed token is the registered one
  // and not a separate copy.
  after.cancel();
  EXPECT_TRUE(fresh.is_cancelled());
}

TEST(AccountCancelToken, RenewalDoesNotCancelTheOldToken) {
  auto old = account_cancel_token("acc-renew-live");
  // Only the replacement is cancelled here. Renewing by itself does not stop work that holds the
  // earlier token, so stopping it takes a cancel before the renewal.
  renew_account_cancel_token("acc-renew-live").cancel();
  EXPECT_FALSE(old.is_cancelled());
}

TEST(NamedLocks, SameKeySameMutexOtherNamesIndependent) {
  auto mail = domain_sync_lock("acc-locks", kMail);
  // The plain text "mail" must find the same entry as kMail.
  EXPECT_EQ(mail, domain_sync_lock("acc-locks", "mail"));
  EXPECT_NE(mail, domain_sync_lock("acc-locks", kCalendar));
  EXPECT_NE(mail, domain_sync_lock("acc-locks-2", kMail));
  // The folder registry is separate even where a folder id equals a lock name.
  EXPECT_NE(mail, folder_sync_lock("acc-locks", "mail"));
  EXPECT_EQ(folder_sync_lock("acc-locks", "f1"), folder_sync_lock("acc-locks", "f1"));
  EXPECT_NE(folder_sync_lock("acc-locks", "f1"), folder_sync_lock("acc-locks", "f2"));

  auto held = mail->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(domain_sync_lock("acc-locks", kMail)->try_lock()) << "a second holder of \"mail\" must wait";
  EXPECT_TRUE(domain_sync_lock("acc-locks", kCalendar)->try_lock()) << "\"calendar\" is not blocked by \"mail\"";
  EXPECT_TRUE(folder_sync_lock("acc-locks", "f1")->try_lock());
}

class LockWaiting : public rt::testing::RtTest {};

struct Order {
  std::mutex mutex;
  std::vector<int> seen;
};

// The strings are taken by value so that they live in the coroutine frame, since the caller's
// temporaries end before the task does. The order is a reference and must outlive every task.
asio::awaitable<void> take_and_record(std::string account, std::string folder, Order& order, int i) {
  auto lock = folder_sync_lock(account, folder);
  auto guard = co_await lock->lock();
  // The folder guard is still held here, so the recorded sequence is the sequence in which the
  // lock was granted.
  std::lock_guard record(order.mutex);
  order.seen.push_back(i);
}

TEST_F(LockWaiting, WaitersOfAFolderLockGetItInArrivalOrder) {
  auto shared = folder_sync_lock("acc-fifo", "inbox");
  auto held = shared->try_lock();
  ASSERT_TRUE(held);
  Order order;
  std::vector<rt::TaskHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(rt::spawn(ex(), take_and_record("acc-fifo", "inbox", order, i)));
    // Each task must be queued before the next is spawned, or the scheduler would decide the
    // arrival order. For i = 2 the count has to reach 3.
    ASSERT_TRUE(eventually([&] { return shared->waiters() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_TRUE(order.seen.empty());
  held.unlock();
  // After the joins nobody writes to seen any more, so it can be read without its mutex.
  for (auto& task : tasks) ASSERT_TRUE(join(task).has_value());
  EXPECT_EQ(order.seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(shared->is_locked());
}

}  // namespace
}  // namespace brimlet::sync::locks
