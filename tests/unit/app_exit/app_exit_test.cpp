// The exit path's own rules, in-process on a manual clock: request numbers and acknowledgements, the forced
// quit's checkpoints, the compose flush's answers, the draft wait, the exit gate and the relaunch waiter's loop.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app_exit/compose_flush.h"
#include "app_exit/exit_gate.h"
#include "app_exit/quit_handshake.h"
#include "app_exit/seams.h"
#include "relaunch/relaunch.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::app_exit {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

class ExitPath : public ::testing::Test {
 protected:
  ExitPath() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(3));
    seams().clock = &clock_;
    app_.create_window("main");
    app_.observe_deliveries([this](const platform::EventDelivery& d) {
      std::lock_guard lock(mutex_);
      delivered_.push_back({d.event, d.window.value_or(""), *d.payload});
    });
    app_.set_exit_requester([this](std::optional<int> code) { exits_.push_back(code); });
  }
  ~ExitPath() override { seams().clock = &rt::system_clock(); }

  struct Delivered {
    std::string event, window;
    nlohmann::json payload;
  };
  std::vector<Delivered> delivered(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<Delivered> out;
    for (auto& d : delivered_)
      if (d.event == event) out.push_back(d);
    return out;
  }

  rt::ManualClock clock_;
  platform::AppHandle app_ = platform::AppHandle::create();
  std::mutex mutex_;
  std::vector<Delivered> delivered_;
  std::vector<std::optional<int>> exits_;
};

// One process, one sequence of requests: the counters are process-wide and only grow, so the cases run in order.
TEST_F(ExitPath, RequestsAcknowledgementsAndTheForcedQuitsCheckpoints) {
  request_quit(app_, "menu");
  request_quit(app_, "menu");
  auto requests = delivered("app:exit_requested");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].window, "main");
  EXPECT_EQ(requests[0].payload, (nlohmann::json{{"action", "quit"}, {"seq", 1}}));
  EXPECT_EQ(requests[1].payload["seq"], 2);

  // One acknowledgement of 2 covers both watchdogs; a lower one changes nothing.
  ack_exit_requested(2);
  ack_exit_requested(1);
  ASSERT_TRUE(clock_.wait_for_timers(2));
  clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return clock_.pending_timers() == 0; }));
  EXPECT_TRUE(exits_.empty());
  EXPECT_FALSE(yield_to_late_ack(3, "토스트 전"));
  EXPECT_TRUE(yield_to_late_ack(2, "토스트 전"));

  // An acknowledgement beyond the latest request also covers the next one.
  ack_exit_requested(3);
  request_quit(app_, "guard");
  ASSERT_TRUE(clock_.wait_for_timers(1));
  clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return clock_.pending_timers() == 0; }));
  EXPECT_TRUE(exits_.empty());

  // Unanswered: the forced quit approves and asks for exit 0.
  request_quit(app_, "menu");
  ASSERT_TRUE(clock_.wait_for_timers(1));
  clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return exits_.size() == 1; }));
  EXPECT_EQ(exits_[0], 0);
  EXPECT_TRUE(exit_approved());

  // Once approved, every exit with a code passes; a restart passes too; an exit without a code always passes.
  EXPECT_TRUE(exit_request_passes(app_, 0));
  EXPECT_TRUE(exit_request_passes(app_, kRestartCode));
  EXPECT_TRUE(exit_request_passes(app_, std::nullopt));
}

TEST_F(ExitPath, ForcedQuitNoticeSpeaksTheUsersLanguage) {
  EXPECT_EQ(force_quit_notice(Lang::en, "Brimlet").title, "Quitting Brimlet");
  EXPECT_EQ(force_quit_notice(Lang::ja, "Brimlet").title, "Brimletを終了しています");
  EXPECT_EQ(force_quit_notice(Lang::ko, "브림렛").title, "브림렛 종료 중");
  EXPECT_EQ(force_quit_notice(Lang::ko, "x").body, "화면이 응답하지 않아 앱을 종료하고 있습니다.");
}

TEST_F(ExitPath, FlushCountsRefusalsAndTimeoutsButNotWindowsClosedMeanwhile) {
  for (const char* label : {"c-ok", "c-refuses", "c-silent", "c-closes", "c-gone"}) {
    app_.create_window(label);
    report_compose_dirty(label, true);
  }
  app_.close_window("c-gone");            // closed without reporting false: not asked
  report_compose_dirty("c-never", false);  // removing an absent label does nothing

  auto flush = rt::spawn(rt::process_runtime().executor(), flush_dirty_compose(app_));
  ASSERT_TRUE(eventually([&] { return delivered("compose:flush_requested").size() == 4; }));
  ASSERT_TRUE(clock_.wait_for_timers(4));
  const std::uint64_t seq = delivered("compose:flush_requested")[0].payload["seq"];
  ack_compose_flush("c-ok", seq, true, "saved");
  ack_compose_flush("c-refuses", seq + 1, true, "wrong number");  // ignored: it keeps waiting
  ack_compose_flush("c-refuses", seq, false, "disk full");
  app_.close_window("c-closes");
  ASSERT_TRUE(eventually([&] { return clock_.pending_timers() == 2; }));
  clock_.advance(5s);
  auto outcome = rt::block_on(rt::process_runtime().executor(), flush.join());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->seq, seq);
  EXPECT_EQ(outcome->unsaved, 2u);  // c-refuses and c-silent
  EXPECT_EQ(dirty_labels(), (std::vector<std::string>{"c-closes", "c-ok", "c-refuses", "c-silent"}));

  // With nothing dirty a flush still takes a number and returns at once.
  for (auto& label : dirty_labels()) report_compose_dirty(label, false);
  auto empty = rt::block_on(rt::process_runtime().executor(), flush_dirty_compose(app_));
  EXPECT_EQ(empty.seq, seq + 1);
  EXPECT_EQ(empty.unsaved, 0u);
}

TEST_F(ExitPath, DraftUploadsAreAwaitedAtMostFiveSeconds) {
  std::atomic<std::uint64_t> in_flight{0};
  seams().draft_push_in_flight = [&] { return in_flight.load(); };
  seams().wait_draft_push_idle = [this](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    co_await clock_.sleep_for(limit + 1s);  // uploads that never finish
    co_return false;
  };
  auto none = rt::block_on(rt::process_runtime().executor(), wait_for_draft_uploads());
  EXPECT_EQ(none.count, 0u);

  in_flight = 2;
  auto waiting = rt::spawn(rt::process_runtime().executor(), wait_for_draft_uploads());
  ASSERT_TRUE(clock_.wait_for_timers(1));
  clock_.advance(5s);
  auto waited = rt::block_on(rt::process_runtime().executor(), waiting.join());
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->count, 2u);
  EXPECT_FALSE(waited->idle);
  EXPECT_EQ(waited->elapsed_ms, 5000);
  seams().draft_push_in_flight = [] { return std::uint64_t{0}; };
}

TEST(RelaunchWaiter, GivesUpAfterAHundredProbes) {
  int probes = 0, pauses = 0;
  EXPECT_TRUE(relaunch::wait_for_exit([&] { return ++probes < 4; }, [&] { ++pauses; }));
  EXPECT_EQ(pauses, 3);
  probes = pauses = 0;
  EXPECT_FALSE(relaunch::wait_for_exit([&] { return ++probes > 0; }, [&] { ++pauses; }));
  EXPECT_EQ(pauses, 100);
}

}  // namespace
}  // namespace brimlet::app_exit
