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
#include "relaunch/alert.h"
#include "relaunch/relaunch.h"
#include "relaunch/waiter.h"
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

// After the wait: the new run once the old process is gone; otherwise the alert, whose retry looks again and whose
// close ends the waiter. A new run that does not start brings the alert too; an alert that cannot show fails.
TEST(RelaunchWaiter, TheAlertFollowsAProcessThatOutlivesTheWaitUntilTheUserCloses) {
  using relaunch::AlertAnswer;
  struct BecameTheNewRun {};
  struct Case {
    const char* name;
    int alive_probes;  // the old process answers alive to this many probes
    bool run_starts;
    std::vector<AlertAnswer> answers;
    bool new_run;
    int code;  // when the waiter did not become the new run
    std::size_t alerts;
  } cases[] = {
      {"gone within the wait", 3, true, {}, true, 0, 0},
      {"outlives, closed", 1000, true, {AlertAnswer::close}, false, 0, 1},
      {"outlives, retry still alive, closed", 1000, true, {AlertAnswer::retry, AlertAnswer::close}, false, 0, 2},
      {"outlives, retry once gone", 101, true, {AlertAnswer::retry}, true, 0, 1},
      {"gone but the new run fails, retry, closed", 0, false, {AlertAnswer::retry, AlertAnswer::close}, false, 0, 2},
      {"outlives, no alert can show", 1000, true, {AlertAnswer::unavailable}, false, 1, 1},
  };
  const relaunch::AlertTexts texts{"title", "message", "retry", "close"};
  for (const auto& c : cases) {
    int probes = 0;
    std::size_t alerts = 0, starts = 0;
    relaunch::WaiterSteps steps;
    steps.alive = [&] { return probes++ < c.alive_probes; };
    steps.pause = [] {};
    steps.start_new_run = [&] {
      ++starts;
      if (c.run_starts) throw BecameTheNewRun{};
    };
    steps.show_alert = [&](const relaunch::AlertTexts& shown) {
      EXPECT_EQ(shown.retry, "retry") << c.name;
      if (alerts >= c.answers.size()) {
        ADD_FAILURE() << c.name << ": one alert too many";
        return AlertAnswer::unavailable;
      }
      return c.answers[alerts++];
    };
    bool became = false;
    int code = -1;
    try {
      code = relaunch::wait_then_relaunch(texts, steps);
    } catch (const BecameTheNewRun&) {
      became = true;
    }
    EXPECT_EQ(became, c.new_run) << c.name;
    if (!c.new_run) {
      EXPECT_EQ(code, c.code) << c.name;
    }
    EXPECT_EQ(alerts, c.alerts) << c.name;
    EXPECT_EQ(starts, c.run_starts ? std::size_t(c.new_run) : c.alerts) << c.name;
  }
}

// The alert's buttons in each language: its retry label answers retry, its close label and a user who dismisses
// it (no policy) close it, so that a headless waiter never asks again and again on its own.
TEST(RelaunchAlert, EachLanguagesButtonsAnswerAsLabelledAndDismissingCloses) {
  struct Case {
    Lang lang;
    const char* title;
    const char* retry;
    const char* close;
  } cases[] = {
      {Lang::ko, "업데이트 후 앱을 다시 실행하지 못했습니다", "다시 실행", "닫기"},
      {Lang::en, "Couldn't relaunch the app after the update", "Relaunch", "Close"},
      {Lang::ja, "アップデート後にアプリを再起動できませんでした", "再起動", "閉じる"},
  };
  for (const auto& c : cases) {
    const auto texts = relaunch::alert_texts(c.lang);
    EXPECT_EQ(texts.title, c.title);
    EXPECT_EQ(texts.retry, c.retry);
    EXPECT_EQ(texts.close, c.close);
    ::setenv("BRIMLET_DIALOG_POLICY", c.retry, 1);
    EXPECT_EQ(relaunch::show_relaunch_alert(texts), relaunch::AlertAnswer::retry) << c.retry;
    ::setenv("BRIMLET_DIALOG_POLICY", c.close, 1);
    EXPECT_EQ(relaunch::show_relaunch_alert(texts), relaunch::AlertAnswer::close) << c.close;
    ::unsetenv("BRIMLET_DIALOG_POLICY");
    EXPECT_EQ(relaunch::show_relaunch_alert(texts), relaunch::AlertAnswer::close) << c.close;
  }
}

}  // namespace
}  // namespace brimlet::app_exit
