// The network watcher: the online rule over the kernel's tables, the 2 s windows that turn raw reports into
// committed states (on a manual clock), and the relay from a committed return to the reconnect hub.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <thread>

#include "network/reconnect_hub.h"
#include "network/watcher.h"
#include "platform/netlink_monitor.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::network {
namespace {

using namespace std::chrono_literals;
using platform::netlink::Link;
using platform::netlink::Route;

TEST(PathOnline, NeedsADefaultRouteOverAnInterfaceThatIsUpAndNotLoopback) {
  const std::vector<Link> links{{1, IFF_UP | IFF_LOOPBACK}, {2, IFF_UP | IFF_RUNNING}, {3, 0}};
  struct Case {
    std::vector<Route> routes;
    bool online;
  } cases[] = {
      {{{AF_INET, 0, RT_TABLE_MAIN, 2}}, true},
      {{{AF_INET6, 0, RT_TABLE_MAIN, 2}}, true},
      {{{AF_INET, 24, RT_TABLE_MAIN, 2}}, false},      // not a default route
      {{{AF_INET, 0, RT_TABLE_MAIN, 3}}, false},       // its interface is down
      {{{AF_INET, 0, RT_TABLE_MAIN, 1}}, false},       // loopback
      {{{AF_INET, 0, RT_TABLE_LOCAL, 2}}, false},      // not the main table
      {{{AF_INET, 0, RT_TABLE_MAIN, 9}}, false},       // an interface that no longer exists
      {{{AF_INET, 0, RT_TABLE_MAIN, 3}, {AF_INET, 0, RT_TABLE_MAIN, 2}}, true},
      {{}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(platform::netlink::path_online(cases[i].routes, links), cases[i].online) << i;
}

TEST(NetlinkMonitor, ReportsTheCurrentStateOnStartAndNothingAfterStop) {
  auto monitor = platform::make_netlink_path_monitor();
  std::atomic<int> reports{0};
  platform::NetworkPathMonitor::Callbacks callbacks{[&] { ++reports; }, [&] { ++reports; }};
  if (auto started = monitor->start(std::move(callbacks)); !started) GTEST_SKIP() << started.error();
  for (int i = 0; i < 2000 && reports == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(reports.load(), 1);
  monitor->stop();
  const int after_stop = reports.load();
  monitor->stop();  // a second stop is harmless
  EXPECT_EQ(reports.load(), after_stop);
}

class Normaliser : public ::testing::Test {
 protected:
  Normaliser() {
    auto [tx, rx] = rt::broadcast<Reconnected>(16);
    publish_ = std::move(tx);
    receiver_.emplace(std::move(rx));
    task_ = rt::spawn(runtime_.executor(), normalizer_loop(reports_, publish_, clock_, [this] { ++closed_; }));
  }
  ~Normaliser() override {
    reports_->close();
    (void)rt::block_on(runtime_.executor(), task_.join());
  }

  // Waits until the normaliser has taken every report and parked: on the reports alone (no window open) or on
  // the reports and its window's deadline.
  void settle(std::size_t timers) {
    for (int i = 0; i < 5000; ++i) {
      if (reports_->ready().waiters() == 1 && clock_.pending_timers() == timers) return;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the normaliser did not settle: waiters=" << reports_->ready().waiters()
                  << " timers=" << clock_.pending_timers() << " wanted " << timers;
  }
  void report(std::initializer_list<NetworkState> states) {
    for (auto s : states) reports_->send(s);
    settle(1);
  }
  std::optional<Reconnected> published() {
    auto got = receiver_->try_receive();
    if (!got) return std::nullopt;
    return *got;
  }
  // Moves time on; `closes` tells whether the window's 2 s are over by then (then its commit is awaited).
  void close_window(rt::Clock::duration d, bool closes = true) {
    const int before = closed_;
    clock_.advance(d);
    if (!closes) return;
    for (int i = 0; i < 5000 && closed_ == before; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(closed_, before + 1);
  }

  rt::Runtime runtime_{2};
  rt::ManualClock clock_;
  std::shared_ptr<ReportChannel> reports_ = std::make_shared<ReportChannel>();
  rt::BroadcastSender<Reconnected> publish_ = rt::broadcast<Reconnected>(1).first;
  std::optional<rt::BroadcastReceiver<Reconnected>> receiver_;
  rt::TaskHandle<void> task_;
  std::atomic<int> closed_{0};
};

TEST_F(Normaliser, FirstOnlineCommitsFromUnknownWithoutPublishing) {
  report({NetworkState::online});
  close_window(2s);
  EXPECT_FALSE(published().has_value());
}

TEST_F(Normaliser, ReturnAfterThirtySecondsPublishesOnceWithTheMergedCount) {
  report({NetworkState::online});
  close_window(2s);
  report({NetworkState::offline});
  close_window(2s);
  EXPECT_FALSE(published().has_value());
  clock_.advance(28s);
  // Three reports inside one window: the last one counts, all three are merged.
  report({NetworkState::offline, NetworkState::online, NetworkState::online});
  close_window(1999ms, false);
  EXPECT_FALSE(published().has_value());  // the window lasts 2 s from its first report
  close_window(1ms);
  auto back = published();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->observed, 3u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(back->offline_for), 30s);
  EXPECT_FALSE(published().has_value());
}

TEST_F(Normaliser, AFlapThatEndsWhereItStartedCommitsNothing) {
  report({NetworkState::online});
  close_window(2s);
  report({NetworkState::offline});
  close_window(1s, false);
  report({NetworkState::online});
  close_window(1s);
  // Still online: a later return from a real outage is the first publication.
  report({NetworkState::offline});
  close_window(2s);
  report({NetworkState::online});
  close_window(2s);
  auto back = published();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->observed, 1u);
  EXPECT_EQ(back->offline_for, 2s);
}

TEST(Relay, EachReturnSignalsTheHubAndTheFanOutRunsOncePerWindow) {
  rt::Runtime runtime(2);
  rt::ManualClock clock;
  auto hub = std::make_shared<ReconnectHub>();
  std::atomic<int> syncs{0};
  FanOutOperation operation = [&]() -> asio::awaitable<void> {
    ++syncs;
    co_return;
  };
  auto [tx, rx] = rt::broadcast<Reconnected>(16);
  auto relay = rt::spawn(runtime.executor(), run_online_relay(std::move(rx), hub));
  auto fan = rt::spawn(runtime.executor(), run_with_window(hub, kCoalesceWindow, operation, clock));
  tx.send(Reconnected{1, 30s});
  for (int i = 0; i < 2000 && syncs == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(syncs.load(), 1);
  // Two more returns inside the 15 s window leave one fan-out for after it.
  ASSERT_TRUE(clock.wait_for_timers(1));
  tx.send(Reconnected{1, 1s});
  tx.send(Reconnected{2, 1s});
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(syncs.load(), 1);
  clock.advance(15s);
  for (int i = 0; i < 2000 && syncs < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(syncs.load(), 2);
  fan.abort();
  tx = rt::broadcast<Reconnected>(1).first;  // the last sender goes: the relay ends
  EXPECT_TRUE(rt::block_on(runtime.executor(), relay.join()).has_value());
  (void)rt::block_on(runtime.executor(), fan.join());
}

}  // namespace
}  // namespace brimlet::network
