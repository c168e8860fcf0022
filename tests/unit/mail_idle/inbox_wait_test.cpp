// A new account's IDLE task starts before its first folder listing has written the INBOX row. The task must wait
// for that write instead of connecting, failing to find the row and backing off: no connect while the row is
// missing (a reconnect request does not count as the row), one connect once a catalogue write brings it, and a
// stop ends the wait.
#include <gtest/gtest.h>

#include <thread>

#include "mail/idle/loop.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/catalogue_signal.h"
#include "unit/db/db_test_support.h"
#include "unit/mail_idle/recording_neighbours.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::idle {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

class IdleInboxWait : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
               "('acc', 'a@example.org', 'A', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }

  rt::TaskHandle<IdleExit> start_loop() {
    IdleLoopDeps deps{neighbours, &clock};
    return rt::spawn(runtime.executor(), idle_loop(app, "acc", pool, cancel, signal, std::move(deps)));
  }

  std::size_t connects() const {
    std::size_t n = 0;
    for (const auto& call : neighbours->calls()) n += call == "connect" ? 1 : 0;
    return n;
  }

  rt::Runtime runtime{2};
  rt::ManualClock clock;
  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  rt::CancellationToken cancel;
  std::shared_ptr<ReconnectSignal> signal = std::make_shared<ReconnectSignal>();
  std::shared_ptr<RecordingNeighbours> neighbours = std::make_shared<RecordingNeighbours>();
};

TEST_F(IdleInboxWait, ConnectsOnlyOnceTheCatalogueHasWrittenTheInbox) {
  auto task = start_loop();
  // Another account's listing, a catalogue write without an INBOX, and a network return: still no connect.
  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES "
                   "('sent', 'acc', 'Sent', 'Sent', 'c', 'u')");
  sync::catalogue::ring_written();
  signal->request();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(connects(), 0u);
  EXPECT_FALSE(signal->requested.load()) << "the request was taken while no session existed";

  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES "
                   "('inbox', 'acc', 'INBOX', 'INBOX', 'c', 'u')");
  sync::catalogue::ring_written();
  EXPECT_TRUE(eventually([&] { return connects() == 1; }, 5s));
  // The failed connect sleeps on the manual clock; nothing else connects meanwhile.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(connects(), 1u);

  cancel.cancel();
  auto exit = rt::testing::run_on(runtime.executor(), task.join());
  ASSERT_TRUE(exit.has_value());
}

TEST_F(IdleInboxWait, StopEndsTheWaitWithoutAConnect) {
  auto task = start_loop();
  std::this_thread::sleep_for(100ms);
  cancel.cancel();
  auto exit = rt::testing::run_on(runtime.executor(), task.join());
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, IdleExit::Other);
  EXPECT_EQ(connects(), 0u);
}

}  // namespace
}  // namespace brimlet::mail::idle
