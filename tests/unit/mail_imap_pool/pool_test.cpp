// The session pool against fake sessions on a manual clock: parking limits, LIFO reuse, expiry, probe failures,
// closed accounts and the reaper.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mail/imap_pool/pool_service.h"
#include "rt/runtime.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::imap_pool {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;
using rt::testing::run_on;

struct FakeSession {
  int id = 0;
  std::size_t unsolicited = 0;  // queued responses no command consumed
};

// Plays the sessions' side: answers NOOPs as scripted per session, counts opens, records LOGOUTs and probes.
class FakeBackend final : public SessionBackend<FakeSession> {
 public:
  asio::awaitable<std::expected<FakeSession, SyncError>> connect(db::pool::PoolHandle, const std::string&) override {
    std::lock_guard lock(mutex_);
    if (refuse_connect) co_return std::unexpected(SyncError{SyncError::Kind::Auth, "bad password"});
    co_return FakeSession{next_id_++, 0};
  }
  asio::awaitable<std::expected<void, std::string>> noop(FakeSession& session) override {
    std::lock_guard lock(mutex_);
    probed_.push_back(session.id);
    auto it = noop_errors.find(session.id);
    if (it != noop_errors.end()) co_return std::unexpected(it->second);
    co_return std::expected<void, std::string>{};
  }
  std::size_t discard_unsolicited(FakeSession& session) override { return std::exchange(session.unsolicited, 0); }
  asio::awaitable<void> logout(FakeSession& session) override {
    std::lock_guard lock(mutex_);
    logged_out_.push_back(session.id);
    co_return;
  }

  std::vector<int> logged_out() const {
    std::lock_guard lock(mutex_);
    auto ids = logged_out_;
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<int> probed() const {
    std::lock_guard lock(mutex_);
    return probed_;
  }
  int opened() const {
    std::lock_guard lock(mutex_);
    return next_id_ - 1000;
  }

  std::map<int, std::string> noop_errors;
  bool refuse_connect = false;

 private:
  mutable std::mutex mutex_;
  int next_id_ = 1000;  // sessions opened by connect; tests park their own ids below that
  std::vector<int> probed_;
  std::vector<int> logged_out_;
};

class SessionPoolTest : public ::testing::Test {
 protected:
  // The clock outlives the runtime: the runtime's threads are joined before the clock its tasks sleep on goes.
  rt::ManualClock clock;
  rt::Runtime runtime{2};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<PoolService<FakeSession>> pool =
      std::make_shared<PoolService<FakeSession>>(backend, runtime.executor(), clock);

  void park(int id, const std::string& account = "acc") { pool->release(FakeSession{id, 0}, account, true); }
  Checkout<FakeSession> checkout(const std::string& account = "acc") {
    auto result = run_on(runtime.executor(), pool->checkout_tracked(nullptr, account));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
  bool logged_out_eventually(std::vector<int> ids) {
    return eventually([&] { return backend->logged_out() == ids; });
  }
};

TEST_F(SessionPoolTest, FifthReleaseClosesTheOldestAndCheckoutTakesTheNewest) {
  for (int id = 1; id <= 5; ++id) park(id);
  EXPECT_EQ(pool->tables().parked_count("acc"), 4u);
  EXPECT_TRUE(logged_out_eventually({1}));

  auto got = checkout();
  EXPECT_EQ(got.session.id, 5);
  EXPECT_TRUE(got.reused);
  EXPECT_EQ(pool->tables().parked_count("acc"), 3u);
  EXPECT_EQ(backend->probed(), std::vector<int>{5});
}

TEST_F(SessionPoolTest, IdleLimitDecidesBetweenReuseAndExpiry) {
  struct Case {
    std::chrono::seconds idle;
    bool reused;
  };
  for (const auto& c : {Case{59s, true}, Case{60s, false}}) {
    SCOPED_TRACE(c.idle.count());
    auto local_backend = std::make_shared<FakeBackend>();
    auto local = std::make_shared<PoolService<FakeSession>>(local_backend, runtime.executor(), clock);
    local->release(FakeSession{1, 0}, "acc", true);
    // The reaper (every 30 s from the first park) runs too: each step waits until it has re-armed, so that
    // what it takes is the same on every run.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(10s);
    local->release(FakeSession{2, 0}, "acc", true);
    clock.advance(20s);
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(c.idle - 20s);  // the sweep at 60 s takes session 1 (60 s idle) and leaves session 2
    ASSERT_TRUE(clock.wait_for_timers(1));

    auto got = run_on(runtime.executor(), local->checkout_tracked(nullptr, "acc"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->reused, c.reused);
    if (c.reused) {
      EXPECT_EQ(got->session.id, 2);
      EXPECT_TRUE(eventually([&] { return local_backend->logged_out() == std::vector<int>{1}; }));
      EXPECT_EQ(local->tables().parked_count("acc"), 0u);
    } else {
      // Session 2 has expired too: it is closed unprobed, and a new session is opened.
      EXPECT_EQ(got->session.id, 1000);
      EXPECT_TRUE(local_backend->probed().empty());
      EXPECT_TRUE(eventually([&] { return local_backend->logged_out() == std::vector<int>{1, 2}; }));
      EXPECT_EQ(local->tables().parked_count("acc"), 0u);
    }
  }
}

TEST_F(SessionPoolTest, FailedProbeDropsTheCandidateAndTriesTheNextNewest) {
  park(1);
  park(2);
  park(3);
  backend->noop_errors[3] = "error.mail.noop_failed: NO try later";

  auto got = checkout();
  EXPECT_EQ(got.session.id, 2);
  EXPECT_TRUE(got.reused);
  EXPECT_EQ(backend->probed(), (std::vector<int>{3, 2}));
  EXPECT_EQ(pool->tables().parked_count("acc"), 1u);
  EXPECT_TRUE(backend->logged_out().empty());  // the failed one is dropped without LOGOUT
  EXPECT_EQ(backend->opened(), 0);
}

TEST_F(SessionPoolTest, ProbeTimeoutClosesTheSiblingsUnprobedAndConnects) {
  park(1);
  park(2);
  park(3);
  backend->noop_errors[3] = "error.network.imap_timeout: noop (5s)";

  auto got = checkout();
  EXPECT_FALSE(got.reused);
  EXPECT_EQ(got.session.id, 1000);
  EXPECT_EQ(backend->probed(), std::vector<int>{3});
  EXPECT_TRUE(logged_out_eventually({1, 2}));
  EXPECT_EQ(pool->tables().parked_count("acc"), 0u);
}

// The caller's first command rides with the probe: what it got is handed over only with a session whose NOOP
// succeeded, and a session opened now runs it on its own.
TEST_F(SessionPoolTest, ACommandSentWithTheProbeCountsOnlyWhenTheProbeSucceeded) {
  auto backend_ref = backend;
  auto probe_then = [backend_ref](FakeSession& session) -> asio::awaitable<PoolService<FakeSession>::Probed<std::string>> {
    auto probe = co_await backend_ref->noop(session);
    co_return PoolService<FakeSession>::Probed<std::string>{std::move(probe), "with probe " + std::to_string(session.id)};
  };
  auto alone = [](FakeSession& session) -> asio::awaitable<std::string> {
    co_return "alone " + std::to_string(session.id);
  };
  auto checkout_then = [&] {
    auto got = run_on(runtime.executor(), pool->checkout_then(nullptr, "acc", probe_then, alone));
    EXPECT_TRUE(got.has_value());
    return std::pair{got->first.session.id, got->second};
  };

  park(1);
  park(2);
  backend->noop_errors[2] = "error.network.imap_connect_failed: noop NO busy";
  EXPECT_EQ(checkout_then(), (std::pair<int, std::string>{1, "with probe 1"}));
  EXPECT_EQ(backend->probed(), (std::vector<int>{2, 1}));

  park(3);
  backend->noop_errors[3] = "error.network.imap_timeout: noop (5s)";
  EXPECT_EQ(checkout_then(), (std::pair<int, std::string>{1000, "alone 1000"}));
}

TEST_F(SessionPoolTest, ConnectFailureReachesTheCaller) {
  backend->refuse_connect = true;
  auto got = run_on(runtime.executor(), pool->checkout(nullptr, "acc"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "sync.auth: bad password");
}

TEST_F(SessionPoolTest, PoisonedReleaseParksNothingAndSendsNoLogout) {
  pool->release(FakeSession{7, 0}, "acc", false);
  EXPECT_EQ(pool->tables().parked_count("acc"), 0u);
  auto got = checkout();
  EXPECT_FALSE(got.reused);
  EXPECT_TRUE(backend->logged_out().empty());
}

TEST_F(SessionPoolTest, ClosedAccountClosesReturnsUntilReopened) {
  park(1);
  auto held = checkout();  // checked out while the account stops
  park(2);
  pool->close_account("acc");
  EXPECT_TRUE(logged_out_eventually({2}));

  pool->release(std::move(held.session), "acc", true);
  EXPECT_TRUE(logged_out_eventually({1, 2}));
  EXPECT_EQ(pool->tables().parked_count("acc"), 0u);

  // Checkout is not refused for a closed account: it opens a new session.
  auto fresh = checkout();
  EXPECT_FALSE(fresh.reused);

  pool->reopen_account("acc");
  pool->release(std::move(fresh.session), "acc", true);
  EXPECT_EQ(pool->tables().parked_count("acc"), 1u);
}

TEST_F(SessionPoolTest, DrainIdleSessionsClosesParkedButKeepsTheAccountOpen) {
  park(1);
  park(2);
  park(3, "other");
  pool->drain_idle_sessions("acc");
  EXPECT_TRUE(logged_out_eventually({1, 2}));
  EXPECT_FALSE(pool->tables().is_closed("acc"));
  EXPECT_EQ(pool->tables().parked_count("other"), 1u);

  EXPECT_FALSE(checkout().reused);
  park(4);
  EXPECT_EQ(pool->tables().parked_count("acc"), 1u);
}

TEST_F(SessionPoolTest, UnsolicitedResponsesAreGoneAfterTheRoundTrip) {
  pool->release(FakeSession{1, 3}, "acc", true);
  auto got = checkout();
  EXPECT_EQ(got.session.unsolicited, 0u);
}

TEST_F(SessionPoolTest, ReaperClosesOnlyExpiredSessionsEveryThirtySeconds) {
  park(1, "a");
  ASSERT_TRUE(clock.wait_for_timers(1));  // the first sweep is due 30 s after the first park
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_timers(1));  // that sweep is done and the next one armed
  EXPECT_EQ(pool->tables().parked_count("a"), 1u);

  park(2, "a");
  park(3, "b");
  clock.advance(30s);  // 1 is now 60 s idle, 2 and 3 only 30 s
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_TRUE(logged_out_eventually({1}));
  EXPECT_EQ(pool->tables().parked_count("a"), 1u);
  EXPECT_EQ(pool->tables().parked_count("b"), 1u);
}

}  // namespace
}  // namespace brimlet::mail::imap_pool
