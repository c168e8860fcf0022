// The boot task over a real database with fake neighbours: a provisioning backend that never answers holds the
// first sync back by 3 s of the injected clock only; an old "sending" row becomes send_failed; an account with an
// interval gets a schedule and one round, one with interval 0 gets IDLE but no schedule; the network start comes
// last; the SMTP security of OAuth accounts is corrected. The exit's IDLE stop ends the IDLE tasks themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "../db/db_test_support.h"
#include "app/app_state.h"
#include "app/boot.h"
#include "app/build_info.h"
#include "app_exit/seams.h"
#include "rt/runtime.h"
#include "sync/background.h"
#include "sync/neighbours.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::app {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

struct Counters {
  std::atomic<int> rounds{0};
  std::atomic<int> idle_running{0};
  std::atomic<int> idle_started{0};
  std::atomic<bool> network_started{false};
  std::mutex mutex;
  std::vector<std::string> round_accounts;
  std::vector<std::string> pim_accounts;
};

class Boot : public rt::testing::RtTest {
 protected:
  static void SetUpTestSuite() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  BootSeams saved = boot_seams();
  sync::neighbours::Neighbours saved_neighbours = sync::neighbours::get();
  app_exit::ExitSeams saved_exit = app_exit::seams();
  rt::ManualClock clock;
  std::shared_ptr<AppState> state;

  void SetUp() override {
    sync::set_background_executor(ex());
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, sync_interval_secs, created_at, "
               "updated_at) VALUES ('a-sched', 's@x.test', 'S', 'imap', 1, 300, '2026-01-01', 'u'), ('a-zero', "
               "'z@x.test', 'Z', 'imap', 0, 0, '2026-01-02', 'u');"
               "INSERT INTO messages (id, account_id, thread_id, date, sync_status, created_at, updated_at) VALUES "
               "('m-old', 'a-sched', 't', '2026-01-01', 'sending', 'c', '2026-01-01T00:00:00+00:00'),"
               "('m-new', 'a-sched', 't', '2026-01-01', 'sending', 'c', '2099-01-01T00:00:00+00:00');"
               "UPDATE accounts SET auth_type = 'oauth2' WHERE id = 'a-sched';"
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s1', 'a-sched', 'smtp', 'smtp.x.test', 587, 'tls', 'u', 'c', 'u'), ('s2', "
               "'a-zero', 'smtp', 'smtp.x.test', 587, 'tls', 'u', 'c', 'u')");
    state = std::make_shared<AppState>(AppState{pool, platform::AppHandle::create()});
    state->idle_manager = std::make_shared<mail::idle::IdleManager>(
        [c = counters](mail::idle::IdleTaskContext ctx) -> asio::awaitable<mail::idle::IdleExit> {
          ++c->idle_started;
          ++c->idle_running;
          co_await ctx.cancel.cancelled();
          --c->idle_running;
          co_return mail::idle::IdleExit::Stopped;
        },
        ex());
    sync::scheduler::Runner runner = [c = counters](sync::scheduler::RoundContext ctx)
        -> asio::awaitable<sync::scheduler::RoundResult> {
      {
        std::lock_guard lock(c->mutex);
        c->round_accounts.push_back(ctx.account_id);
      }
      ++c->rounds;
      co_return 0;
    };
    state->scheduler = std::make_shared<sync::scheduler::SyncScheduler>(
        state->app_handle, pool, state->bg_bodies, state->idle_manager, runner, clock, ex());
    auto& seams = boot_seams();
    seams.refresh_app_config = [](std::string) -> asio::awaitable<std::expected<ProvisioningRefresh, std::string>> {
      co_await rt::CancellationToken().cancelled();  // a backend that never answers
      co_return ProvisioningRefresh{};
    };
    seams.start_network = [c = counters](std::shared_ptr<AppState>) { c->network_started = true; };
  }
  void TearDown() override {
    run(state->scheduler->stop_all());
    run(state->idle_manager->stop_all());
    boot_seams() = saved;
    sync::neighbours::get() = saved_neighbours;
    app_exit::seams() = saved_exit;
    sync::set_background_executor(std::nullopt);
  }
};

TEST_F(Boot, SilentBackendDelaysTheFanOutByThreeSecondsOnly) {
  // Both accounts have a calendar server: only the one without a schedule gets a calendar round of its own.
  test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
                   "('c1', 's@x.test', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":\"dav.x.test\"}}', 'f'),"
                   "('c2', 'z@x.test', 2, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":\"dav.x.test\"}}', 'f')");
  sync::neighbours::get().caldav = [c = counters](db::pool::PoolHandle, std::string id, sync::neighbours::OptApp,
                                                  rt::CancellationToken)
      -> sync::neighbours::Outcome<sync::neighbours::DomainCounts> {
    std::lock_guard lock(c->mutex);
    c->pim_accounts.push_back(id);
    co_return sync::neighbours::DomainCounts{};
  };
  auto task = rt::spawn(ex(), run_boot_task(state, "2026-06-01T00:00:00.000Z", clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(2999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counters->idle_started, 0);
  EXPECT_FALSE(counters->network_started);
  clock.advance(1ms);
  join(task);
  EXPECT_TRUE(counters->network_started) << "the network start is the last step";
  EXPECT_EQ(counters->idle_started, 2) << "IDLE for both accounts, also the one with interval 0";
  EXPECT_TRUE(run(state->scheduler->has_schedule("a-sched")));
  EXPECT_FALSE(run(state->scheduler->has_schedule("a-zero")));
  ASSERT_TRUE(eventually([&] { return counters->rounds == 1; })) << "the scheduled account's schedule was woken";
  {
    std::lock_guard lock(counters->mutex);
    EXPECT_EQ(counters->round_accounts, (std::vector<std::string>{"a-sched"}));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(counters->mutex);
    return !counters->pim_accounts.empty();
  }));
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(counters->mutex);
    EXPECT_EQ(counters->pim_accounts, (std::vector<std::string>{"a-zero"}))
        << "interval 0: a calendar round but no mail round; the scheduled account's round is its own";
  }
  EXPECT_EQ(test::scalar(pool, "SELECT sync_status || '|' || send_error FROM messages WHERE id = 'm-old'"),
            "send_failed|error.mail.send_interrupted: outcome_unknown");
  EXPECT_EQ(test::scalar(pool, "SELECT sync_status FROM messages WHERE id = 'm-new'"), "sending");
  // Inside the 3 s, before the silent backend: an OAuth account's implicit TLS on 587 becomes STARTTLS; a password
  // account's is left alone.
  EXPECT_EQ(test::scalar(pool, "SELECT group_concat(account_id || '=' || security, ' ') FROM (SELECT * FROM "
                               "server_configs ORDER BY account_id)"),
            "a-sched=starttls a-zero=tls");

  // The final exit's IDLE step ends the IDLE tasks, not only logs.
  install_sync_exit_seams(*state);
  ASSERT_EQ(counters->idle_running, 2);
  run(app_exit::seams().idle_stop_all());
  EXPECT_TRUE(eventually([&] { return counters->idle_running == 0; }));
  run(app_exit::seams().scheduler_stop_all());
  EXPECT_FALSE(run(state->scheduler->has_schedule("a-sched")));
}

// The provisioning answer names the real servers of an account whose rows still name the development host: both
// rows get the answer's host, port and the security that port implies, within the refresh's 3 s.
TEST_F(Boot, ProvisioningAnswerRepairsRowsStoredWithTheDevelopmentHost) {
  const std::string dev(dev_imap_host());
  test::exec(pool, "DELETE FROM server_configs;"
                   "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                   "created_at, updated_at) VALUES ('i', 'a-zero', 'imap', ' " + dev + " ', 143, 'starttls', 'u', 'c', "
                   "'u'), ('s', 'a-zero', 'smtp', '" + dev + "', 25, 'starttls', 'u', 'c', 'u'), ('k', 'a-sched', "
                   "'imap', 'imap.kept.test', 993, 'tls', 'u', 'c', 'u')");
  boot_seams().refresh_app_config =
      [](std::string email) -> asio::awaitable<std::expected<ProvisioningRefresh, std::string>> {
    if (email != "z@x.test") co_return std::unexpected(std::string("error.appconfig.not_found"));
    ProvisioningRefresh refresh;
    refresh.servers = {"imap.corp.test", 993, " smtp.corp.test ", 465, "tls"};
    co_return refresh;
  };
  auto task = rt::spawn(ex(), run_boot_task(state, "2026-06-01T00:00:00.000Z", clock));
  join(task);
  EXPECT_EQ(test::scalar(pool, "SELECT group_concat(id || '=' || host || ':' || port || '/' || security, ' ') FROM "
                               "(SELECT * FROM server_configs ORDER BY id)"),
            "i=imap.corp.test:993/tls k=imap.kept.test:993/tls s=smtp.corp.test:465/tls");
}

// After start every account's organisation-unit list is tried once, the second although the first one's failed.
TEST_F(Boot, EveryAccountsOrganisationUnitsAreTriedOnceAfterStart) {
  boot_seams().refresh_app_config = [](std::string) -> asio::awaitable<std::expected<ProvisioningRefresh, std::string>> {
    co_return std::unexpected(std::string("error.appconfig.not_found"));
  };
  boot_seams().ou_calendar_sync = [c = counters](std::string id) -> asio::awaitable<std::expected<void, std::string>> {
    std::lock_guard lock(c->mutex);
    c->pim_accounts.push_back("ou:" + id);
    if (id == "a-sched") co_return std::unexpected(std::string("error.auth.token_expired"));
    co_return std::expected<void, std::string>{};
  };
  auto task = rt::spawn(ex(), run_boot_task(state, "2026-06-01T00:00:00.000Z", clock));
  join(task);
  const auto tried = [&] {
    std::lock_guard lock(counters->mutex);
    std::vector<std::string> out;
    for (const auto& id : counters->pim_accounts)
      if (id.starts_with("ou:")) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return tried().size() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tried(), (std::vector<std::string>{"ou:a-sched", "ou:a-zero"}));
}

}  // namespace
}  // namespace brimlet::app
