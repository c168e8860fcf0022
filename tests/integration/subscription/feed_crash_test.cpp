// A feed refresh killed with SIGKILL at random moments: a child copy of this test binary refreshes a store holding
// 20,000 events of the old feed from a server now serving 20,000 others; the store read after each kill holds
// exactly the old set or the new one, never a mixture or none.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/db/db_test_support.h"
#include "rt/runtime.h"
#include "subscription/manager.h"
#include "support/fake_zeph.h"
#include "support/scripted_resolver.h"
#include "unit/rt/rt_test_util.h"

extern char** environ;

namespace brimlet::subscription::manager {
namespace {

// A 20,000-event subscribe or refresh and the account's expansion after it: the sanitizer build on two cores
// takes well past the usual half-minute watchdog.
constexpr std::chrono::seconds kFeedWorkLimit{300};

using namespace std::chrono_literals;
constexpr int kCrashEvents = 20'000;
constexpr const char* kCrashStoreVariable = "BRIMLET_FEED_CRASH_STORE";

std::string crash_feed(const std::string& prefix) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME:Crash\r\n";
  for (int i = 0; i < kCrashEvents; ++i) {
    text += "BEGIN:VEVENT\r\nUID:" + prefix + std::to_string(i) + "\r\nDTSTART:202601" +
            std::to_string(10 + i % 18) + "T0" + std::to_string(i % 10) + "0000Z\r\nSUMMARY:" + prefix +
            " event\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

std::shared_ptr<SubscriptionManager> crash_manager(db::pool::PoolHandle pool, rt::Runtime& runtime,
                                                   rt::ManualClock& clock) {
  auto dns = std::make_shared<testing::ScriptedResolver>();
  dns->script("feeds.test", {{"198.51.100.7"}});
  return std::make_shared<SubscriptionManager>(ManagerSetup{
      .pool = pool,
      .fetcher = ics_fetcher::IcsFetcher(ics_fetcher::FetcherSetup{
          .resolver = dns,
          .reroute_for_tests = [](const platform::net::IpAddress& ip) {
            return ip.to_string().starts_with("198.51.100.") ? platform::net::IpAddress::v4(127, 0, 0, 1) : ip;
          }}),
      .now_ms = [] { return system_now_ms(); },
      .clock = &clock,
      .executor = runtime.executor()});
}

// The child: registered only in the copy the parent starts, so a normal run lists no such test.
class CrashChildRefresh : public ::testing::Test {
 public:
  void TestBody() override {
    rt::Runtime runtime{2};
    rt::ManualClock clock;
    auto pool = test::migrated_pool(std::getenv(kCrashStoreVariable));
    auto manager = crash_manager(pool, runtime, clock);
    auto listed = rt::testing::run_on(runtime.executor(), manager->load_all_subscriptions(), kFeedWorkLimit);
    ASSERT_TRUE(listed && listed->size() == 1u);
    auto refreshed = rt::testing::run_on(runtime.executor(), manager->refresh(listed->front().id, true), kFeedWorkLimit);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  }
};
[[maybe_unused]] const bool crash_child_registered = [] {
  if (std::getenv(kCrashStoreVariable) == nullptr) return false;
  ::testing::RegisterTest("FeedCrashChild", "Refresh", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new CrashChildRefresh; });
  return true;
}();

// "old" or "new" when the calendar holds exactly that whole set, else what it holds.
std::string crash_store_state(const db::pool::PoolHandle& pool) {
  const std::string counts = test::scalar(
      pool, "SELECT COUNT(*) || '|' || COALESCE(SUM(uid LIKE 'old-%'), 0) || '|' || COALESCE(SUM(uid LIKE 'new-%'), 0) "
            "FROM events");
  const std::string whole = std::to_string(kCrashEvents);
  if (counts == whole + "|" + whole + "|0") return "old";
  if (counts == whole + "|0|" + whole) return "new";
  return counts;
}
std::string crash_store_state(const std::filesystem::path& dir) { return crash_store_state(test::migrated_pool(dir)); }

TEST(FeedCrash, AKilledRefreshLeavesTheOldSetOrTheNewWhole) {
  testing::FakeZeph fake;
  const std::string port = fake.plain_origin().substr(fake.plain_origin().rfind(':') + 1);
  test::TempDir dir;
  const auto base = dir.path() / "base", work = dir.path() / "work";
  fake.script("/crash/feed.ics", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}},
                                   .body = crash_feed("old-"), .times = 0}});
  {
    rt::Runtime runtime{2};
    rt::ManualClock clock;
    auto pool = test::migrated_pool(base);
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
               "('main-id', 'me@example.org', 'Me', 'imap', 1, '2024-01-01T00:00:00+00:00', "
               "'2024-01-01T00:00:00+00:00')");
    auto manager = crash_manager(pool, runtime, clock);
    auto made = rt::testing::run_on(
        runtime.executor(),
        manager->subscribe({"http://feeds.test:" + port + "/crash/feed.ics", "", "#fff", models::RefreshInterval::No}),
        kFeedWorkLimit);
    ASSERT_TRUE(made.has_value()) << made.error().display();
  }
  ASSERT_EQ(crash_store_state(base), "old");
  fake.clear_scripts();
  fake.script("/crash/feed.ics", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}},
                                   .body = crash_feed("new-"), .times = 0}});

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kCrashStoreVariable) + "=" + work.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=FeedCrashChild.Refresh";
  std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};

  // One round: a fresh copy of the old store, the child started, killed after `kill_after` (none: left to finish,
  // with `commit_seen` set to when the new set first showed).
  std::chrono::microseconds commit_seen{0};
  const auto round = [&](std::optional<std::chrono::microseconds> kill_after) {
    std::filesystem::remove_all(work);
    std::filesystem::copy(base, work, std::filesystem::copy_options::recursive);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    const auto spawned = std::chrono::steady_clock::now();
    int status = 0;
    bool reaped = false;
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(pid, SIGKILL);
    } else {
      // One store opened for the whole wait: opening it (and checking its migrations) for every look kept a core
      // as busy as the child's own refresh, which on a small machine slowed the child and every test beside it.
      auto probe = test::migrated_pool(work);
      while (crash_store_state(probe) != "new" && !reaped) {
        reaped = ::waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(5ms);
      }
      commit_seen = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - spawned);
      probe->close();
    }
    if (!reaped) ::waitpid(pid, &status, 0);
    if (!kill_after) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return crash_store_state(work);
  };

  ASSERT_EQ(round(std::nullopt), "new");
  // The kills fall between the child's start and a little past the moment its commit showed: the fetch, the reading
  // and the transaction, where a torn copy could arise.
  const auto whole_run = commit_seen + commit_seen / 10;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> moment(0, whole_run.count());
  int old_sets = 0, new_sets = 0;
  for (int i = 0; i < 20; ++i) {
    const auto kill_after = std::chrono::microseconds(moment(random));
    const std::string state = round(kill_after);
    EXPECT_TRUE(state == "old" || state == "new")
        << "seed " << seed << ", killed after " << kill_after.count() << " us of " << whole_run.count() << ": " << state;
    old_sets += state == "old" ? 1 : 0;
    new_sets += state == "new" ? 1 : 0;
  }
  std::printf("commit seen after %.2f s; after 20 kills: %d old, %d new\n", commit_seen.count() / 1e6, old_sets,
              new_sets);
}

}  // namespace
}  // namespace brimlet::subscription::manager
