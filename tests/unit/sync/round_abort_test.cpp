// A schedule stopped during a hanging round (an interval change): the stop answers after the 500 ms grace, the
// web UI is told "idle", and the next schedule's round reads the folder catalogue only after every folder task of
// the aborted round has ended, because the aborted round joins its folder tasks before it releases "mail".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "sync/imap_seam.h"
#include "sync/scheduler.h"
#include "sync_fixture.h"

namespace brimlet::sync::scheduler {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

class RoundAbort : public testing::SyncDbTest {
 protected:
  imap::ImapSyncSeams saved = imap::seams();
  std::atomic<int> in_flight{0};
  std::atomic<int> catalogue_calls{0};
  std::atomic<int> in_flight_at_second_catalogue{-1};
  std::atomic<bool> hang{true};
  rt::ManualClock clock;
  platform::AppHandle app = platform::AppHandle::create();
  std::mutex mutex;
  std::vector<std::string> statuses;

  void SetUp() override {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('ab', 'ab@x.test', 'AB', 'imap', 'c', 'u')");
    app.listen("sync:status_changed", [this](const nlohmann::json& p) {
      std::lock_guard lock(mutex);
      statuses.push_back(p["status"].get<std::string>());
    });
    imap::seams().sync_folders = [this](db::pool::PoolHandle, std::string account,
                                        rt::CancellationToken) -> asio::awaitable<std::expected<std::vector<imap::Folder>, provider::SyncError>> {
      if (++catalogue_calls == 2) in_flight_at_second_catalogue = in_flight.load();
      std::vector<imap::Folder> folders(5);
      for (int i = 0; i < 5; ++i) {
        folders[i].id = "f" + std::to_string(i);
        folders[i].name = i == 0 ? "INBOX" : "F" + std::to_string(i);
        folders[i].account_id = account;
      }
      co_return folders;
    };
    imap::seams().sync_folder_once = [this](db::pool::PoolHandle, std::string, imap::Folder folder,
                                            rt::CancellationToken) -> asio::awaitable<std::expected<std::uint64_t, provider::SyncError>> {
      struct InFlight {
        std::atomic<int>& n;
        explicit InFlight(std::atomic<int>& c) : n(c) { ++n; }
        ~InFlight() { --n; }
      } mark(in_flight);
      // INBOX passes; the other folders hang at their "SELECT" until aborted.
      if (folder.id != "f0" && hang) co_await rt::CancellationToken().cancelled();
      co_return 1u;
    };
  }
  void TearDown() override { imap::seams() = saved; }
};

TEST_F(RoundAbort, NextRoundWaitsForTheAbortedRoundsFolderTasks) {
  auto sched = std::make_shared<SyncScheduler>(app, pool, nullptr, nullptr, Runner{}, clock, ex());
  run(sched->start_account("ab", 300));
  run(sched->trigger_now("ab"));
  ASSERT_TRUE(eventually([&] { return in_flight == 4; })) << "four folder tasks hang on the pool";

  // The interval changes: the old schedule is stopped with its grace and a new one starts.
  auto restart = rt::spawn(ex(), sched->start_account("ab", 60));
  ASSERT_TRUE(clock.wait_for_timers(1));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(restart.finished());
  clock.advance(500ms);
  join(restart);
  hang = false;
  run(sched->trigger_now("ab"));
  // The count is raised before the reading is stored: wait for the reading itself.
  ASSERT_TRUE(eventually([&] { return in_flight_at_second_catalogue != -1; }));
  EXPECT_EQ(in_flight_at_second_catalogue, 0) << "no folder task of the aborted round was still running";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return statuses.size() >= 4;
  }));
  {
    std::lock_guard lock(mutex);
    // Both rounds announced "syncing" and both ended with "idle" (the aborted one without a new last_synced).
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "syncing"), 2);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "idle"), 2);
    EXPECT_EQ(statuses.back(), "idle");
  }
  run(sched->stop_all());
}

}  // namespace
}  // namespace brimlet::sync::scheduler
