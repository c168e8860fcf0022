// The per-account services over a real database, a fake IDLE body and a fake round: a start with the stored
// interval (none at 0, IDLE still), a stop that ends IDLE and the schedule and cancels the account's token, and
// the schedule an onboarding confirmation brings back after a reset stopped it. A Gmail account's stop waits, on
// a manual clock, for its domain locks and its queue drain within one 10-second deadline; a stop that ran out of
// time brings the services back only when a main account exists and the account is not waiting for its
// onboarding; `delete_account` after such a stop keeps the account and its services.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "../db/db_test_support.h"
#include "account/services.h"
#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/registry.h"
#include "mail/op_queue/runner.h"
#include "settings/repo.h"
#include "rt/runtime.h"
#include "sync/background.h"
#include "sync/locks.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::account::services {
namespace {

using rt::testing::eventually;

class Services : public rt::testing::RtTest {
 protected:
  static void SetUpTestSuite() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::shared_ptr<std::atomic<int>> idle_running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<app::AppState> state;
  rt::ManualClock clock;
  rt::ManualClock wait_clock;  // the stop's wait alone: its timers are the only ones on it

  void SetUp() override {
    sync::set_background_executor(ex());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, sync_interval_secs, created_at, "
                     "updated_at) VALUES ('s-5', 'a@x.test', 'A', 'imap', 120, 'c', 'u'), ('s-0', 'b@x.test', 'B', "
                     "'imap', 0, 'c', 'u'), ('g-1', 'g@gmail.test', 'G', 'gmail', 120, 'c', 'u')");
    state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
    state->idle_manager = std::make_shared<mail::idle::IdleManager>(
        [n = idle_running](mail::idle::IdleTaskContext ctx) -> asio::awaitable<mail::idle::IdleExit> {
          ++*n;
          co_await ctx.cancel.cancelled();
          --*n;
          co_return mail::idle::IdleExit::Stopped;
        },
        ex());
    sync::scheduler::Runner runner = [](sync::scheduler::RoundContext) -> asio::awaitable<sync::scheduler::RoundResult> {
      co_return 0;
    };
    state->scheduler = std::make_shared<sync::scheduler::SyncScheduler>(std::nullopt, pool, state->bg_bodies,
                                                                         state->idle_manager, runner, clock, ex());
  }
  void TearDown() override {
    set_stop_wait_clock(nullptr);
    run(state->scheduler->stop_all());
    run(state->idle_manager->stop_all());
    sync::set_background_executor(std::nullopt);
  }
  bool scheduled(const std::string& id) { return run(state->scheduler->has_schedule(id)); }

  // The lock a running sync or drain of the account holds: a domain lock by name, or "drain".
  std::shared_ptr<rt::Mutex> lock_of(const std::string& account, const std::string& what) {
    if (what == "drain") {
      auto runner = mail::op_queue::runner(account);
      return std::shared_ptr<rt::Mutex>(runner, &runner->drain_lock);
    }
    return sync::locks::domain_sync_lock(account, what);
  }

  // Runs `start` with the given locks held, each given back at its time (none: never) on the manual clock, which
  // moves a second at a time up to 11 s, and only while the code under test waits on it. Answers what `start`
  // answered and the simulated time by which it had.
  template <typename T>
  std::pair<T, rt::Clock::duration> with_locks_held(
      const std::string& account, const std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>>& holds,
      std::function<asio::awaitable<T>()> start) {
    using namespace std::chrono_literals;
    std::vector<rt::MutexGuard> guards;
    std::vector<std::optional<std::chrono::seconds>> release_at;
    for (const auto& [what, at] : holds) {
      guards.push_back(run(lock_of(account, what)->lock()));
      release_at.push_back(at);
    }
    set_stop_wait_clock(&wait_clock);
    const auto t0 = wait_clock.now();
    auto future = asio::co_spawn(ex(), start(), asio::use_future);
    auto ready = [&] { return future.wait_for(0ms) == std::future_status::ready; };
    auto waiting_or_done = [&] { return eventually([&] { return ready() || wait_clock.pending_timers() > 0; }, 2000ms); };
    while (!ready() && wait_clock.now() - t0 < 11s) {
      waiting_or_done();
      if (ready()) break;
      wait_clock.advance(1s);
      for (std::size_t i = 0; i < guards.size(); ++i)
        if (release_at[i] && *release_at[i] <= wait_clock.now() - t0) guards[i].unlock();
      waiting_or_done();
    }
    const auto answered_at = wait_clock.now() - t0;
    EXPECT_TRUE(ready()) << "still waiting at 11 s";
    for (auto& guard : guards) guard.unlock();
    return {future.get(), answered_at};
  }
};

TEST_F(Services, StopWaitsForAGmailAccountsSyncsAndDrainWithinOneDeadline) {
  using namespace std::chrono_literals;
  using Holds = std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>>;
  struct Case {
    std::string name;
    std::string account;
    Holds holds;
    bool stops;               // success, or "error.account.pim_stop_timeout"
    std::chrono::seconds by;  // the simulated time at which the stop answers
  };
  const std::vector<Case> cases{
      {"imap account: a held calendar lock is not waited for", "s-5", {{"calendar", std::nullopt}}, true, 0s},
      {"gmail, nothing held", "g-1", {}, true, 0s},
      {"gmail, contacts held past the deadline", "g-1", {{"contacts", std::nullopt}}, false, 10s},
      {"gmail, mail lock given back after 3 s", "g-1", {{"mail", 3s}}, true, 3s},
      {"gmail, a drain still running", "g-1", {{"drain", std::nullopt}}, false, 10s},
      {"gmail, a drain that ends after 4 s", "g-1", {{"drain", 4s}}, true, 4s},
      // 6 s on the mail lock leave 4 s for the drain, not 10.
      {"gmail, mail for 6 s then a drain for 7 s more", "g-1", {{"mail", 6s}, {"drain", 13s}}, false, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(start_account_services(*state, c.account));
    auto token = sync::locks::account_cancel_token(c.account);
    auto [stopped, at] = with_locks_held<std::expected<void, error::IpcError>>(
        c.account, c.holds, [&] { return stop_account_services(*state, c.account); });
    EXPECT_EQ(stopped.has_value(), c.stops);
    if (!stopped) {
      EXPECT_EQ(stopped.error(), error::IpcError::internal_with_detail(
                                     "error.account.pim_stop_timeout", "account=g-1 Gmail sync 종료 대기 10초 초과"));
    }
    // Answered when the lock was given back (within the clock's step of a second), or at the deadline.
    if (c.stops) {
      EXPECT_LE(at, rt::Clock::duration(c.by + 1s));
    } else {
      EXPECT_EQ(at, rt::Clock::duration(c.by));
    }
    // A stop that ran out of time has still stopped everything.
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(scheduled(c.account));
  }
}

TEST_F(Services, AfterAStopTimeOutTheServicesComeBackOnlyForAnAccountThatShouldRun) {
  struct Case {
    std::string name;
    bool main_exists;
    std::optional<nlohmann::json> onboarding_pending;
    bool revived;
  };
  const std::vector<Case> cases{
      {"no main account", false, std::nullopt, false},
      {"main account, no onboarding mark", true, std::nullopt, true},
      {"main account, onboarding confirmed", true, nlohmann::json(false), true},
      {"main account, onboarding pending", true, nlohmann::json(true), false},
      {"main account, a mark that is not true", true, nlohmann::json("true"), true},
      {"no main account, onboarding pending", false, nlohmann::json(true), false},
  };
  settings::SettingsRepo repo(pool);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::exec(pool, std::string("UPDATE accounts SET is_main = ") + (c.main_exists ? "1" : "0") + " WHERE id = 's-0'");
    if (c.onboarding_pending) {
      ASSERT_TRUE(run(repo.set("account:s-5", "onboardingPending", *c.onboarding_pending)));
    } else {
      ASSERT_TRUE(run(repo.remove("account:s-5", "onboardingPending")));
    }
    run(start_account_services(*state, "s-5"));
    ASSERT_TRUE(run(stop_account_services(*state, "s-5")));
    auto stopped_token = sync::locks::account_cancel_token("s-5");
    ASSERT_FALSE(scheduled("s-5"));
    run(revive_after_stop_timeout(*state, "s-5"));
    EXPECT_EQ(scheduled("s-5"), c.revived);
    EXPECT_EQ(!sync::locks::account_cancel_token("s-5").is_cancelled(), c.revived);
    EXPECT_TRUE(stopped_token.is_cancelled());
  }
}

TEST_F(Services, DeleteAfterAStopTimeOutKeepsTheAccountAndItsServices) {
  using namespace std::chrono_literals;
  test::exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 's-5'");
  commands::Registry registry;
  commands::register_accounts(registry);
  const auto* entry = registry.find("delete_account");
  ASSERT_TRUE(entry && entry->async);
  auto call = [&]() -> asio::awaitable<commands::Outcome> {
    commands::CallContext context{state->app_handle, "main", state, entry->spec->name,
                                  commands::Responder([](commands::Outcome) {}), {}};
    const nlohmann::json arguments{{"accountId", "g-1"}};
    commands::Args args("delete_account", arguments);
    auto answered = co_await entry->async(std::move(context), std::move(args));
    co_return answered;
  };
  run(start_account_services(*state, "g-1"));
  auto [answered, at] = with_locks_held<commands::Outcome>("g-1", {{"drain", std::nullopt}}, call);
  ASSERT_FALSE(answered);
  EXPECT_EQ(at, rt::Clock::duration(10s));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM accounts WHERE id = 'g-1'"), "1");
  EXPECT_TRUE(scheduled("g-1")) << "the services run again";
  EXPECT_FALSE(sync::locks::account_cancel_token("g-1").is_cancelled());

  // Once the drain has ended the account goes.
  set_stop_wait_clock(nullptr);
  auto deleted = run(call());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM accounts WHERE id = 'g-1'"), "0");
  EXPECT_FALSE(scheduled("g-1"));
}

TEST_F(Services, StartStopAndScheduleAfterConfirmation) {
  run(start_account_services(*state, "s-5"));
  run(start_account_services(*state, "s-0"));
  EXPECT_TRUE(scheduled("s-5"));
  EXPECT_FALSE(scheduled("s-0")) << "interval 0: no periodic schedule";
  ASSERT_TRUE(eventually([&] { return *idle_running == 2; })) << "IDLE for both";

  auto token = sync::locks::account_cancel_token("s-5");
  auto stopped = run(stop_account_services(*state, "s-5"));
  EXPECT_TRUE(stopped.has_value());
  EXPECT_FALSE(scheduled("s-5"));
  EXPECT_TRUE(token.is_cancelled());
  ASSERT_TRUE(eventually([&] { return *idle_running == 1; })) << "the account's IDLE task ended";

  // An onboarding confirmation after a reset revives the account and brings its schedule back.
  revive_account_runtime(*state, "s-5");
  run(ensure_schedule(*state, "s-5"));
  EXPECT_TRUE(scheduled("s-5"));
  run(ensure_schedule(*state, "s-0"));
  EXPECT_FALSE(scheduled("s-0")) << "still none at interval 0";
}

}  // namespace
}  // namespace brimlet::account::services
