// The sign-in window's move from its loading page to the sign-in address, on a manual clock. The window's web
// view is played by its navigation hook, which counts the requests and decides which one starts to load (none:
// the web view drops them all); the warnings are read back from the log. Each exit must end the task with no
// timer left armed.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "commands/auth/signin_window.h"
#include "logging/setup.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char* kAddress = "https://landing.example/v1/auth/landing/brimlet?x=1";
constexpr const char* kLoadingPage = "oauth-loading.html?lo=en";

struct Case {
  const char* name;
  bool loading_finished = true;  // the loading page reported Finished before the task began
  int starts_on = 0;             // the navigation whose page starts loading (0: the web view drops every one)
  bool refuses = false;          // the web view refuses the navigation outright
  // Something that happens at a point of the clock (milliseconds since the task began), or never (-1).
  int event_at = -1;
  enum class Event { none, route_finishes, window_vanishes } event = Event::none;
  int navigations;
  int ms;                             // how long the task ran on the clock
  std::vector<std::string> reported;  // its warnings and errors, in order
};

std::string dropped(int attempt) {
  return "WARN [oauth-win] auth URL 로드가 6000ms 내 시작되지 않음 (시도 #" + std::to_string(attempt) +
         "/8) — WKWebView 네비게이션 유실 추정";
}

class LeaveLoadingPage : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::InstallOptions log;
    log.dir = dir.path() / "logs";
    log.to_stdout = false;
    log.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    ASSERT_EQ(logging::install(std::move(log)), std::nullopt);
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    guard.reset();
    runner.join();
    logging::uninstall();
  }

  // The warnings and errors of the sign-in window since the last call, as "LEVEL message".
  std::vector<std::string> reported() {
    std::ifstream in(dir.path() / "logs" / "brimlet.log");
    std::vector<std::string> out;
    std::size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      if (index < lines_read) continue;
      for (const char* level : {"WARN", "ERROR"}) {
        const std::string tag = std::string("[") + level + "][brimlet_desktop_lib::commands::auth::signin_window] ";
        if (auto at = line.find(tag); at != std::string::npos) out.push_back(std::string(level) + " " + line.substr(at + tag.size()));
      }
    }
    lines_read = index;
    return out;
  }

  test::TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread runner;
  std::size_t lines_read = 0;
};

TEST_F(LeaveLoadingPage, RetriesWarningsAndEveryExit) {
  using Event = Case::Event;
  const Case cases[] = {
      {.name = "the first navigation starts at once", .starts_on = 1, .navigations = 1, .ms = 100, .reported = {}},
      {.name = "the loading page never reports Finished",
       .loading_finished = false,
       .starts_on = 1,
       .navigations = 1,
       .ms = 2100,
       .reported = {"WARN [oauth-win] 로딩 페이지 Finished 미수신 (2000ms) — 그대로 auth URL 로 이동"}},
      {.name = "the web view drops two navigations", .starts_on = 3, .navigations = 3, .ms = 12100,
       .reported = {dropped(1), dropped(2)}},
      {.name = "every navigation is dropped: it gives up after eight",
       .navigations = 8,
       .ms = 48000,
       .reported = {dropped(1), dropped(2), dropped(3), dropped(4), dropped(5), dropped(6), dropped(7), dropped(8),
                    "ERROR [oauth-win] auth URL 로드를 8회 시도 후에도 시작하지 못했다 — 창은 로딩 화면에 머문다"}},
      {.name = "the web view refuses the page",
       .refuses = true,
       .navigations = 1,
       .ms = 0,
       .reported = {"ERROR [oauth-win] auth URL 이동 실패 (#1): the web view refused the page"}},
      {.name = "the route ends (result, time limit or the user's close) while it waits",
       .event_at = 3000,
       .event = Event::route_finishes,
       .navigations = 1,
       .ms = 3100,
       .reported = {}},
      {.name = "the window is gone before the next attempt",
       .event_at = 4000,
       .event = Event::window_vanishes,
       .navigations = 1,
       .ms = 6000,
       .reported = {dropped(1), "ERROR [oauth-win] auth URL 이동 실패 (#2): the window is gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::AppHandle app = platform::AppHandle::create();
    ASSERT_TRUE(app.create_window(kSignInWindowLabel, kLoadingPage));
    rt::ManualClock clock;
    SignInFlags flags;
    flags.loading_finished->store(c.loading_finished);
    auto navigations = std::make_shared<std::atomic<int>>(0);
    platform::AppHandle::NavigationHooks web_view;
    web_view.decide = [&c, navigations, flags](std::string_view url) {
      EXPECT_EQ(url, kAddress);
      const int n = navigations->fetch_add(1) + 1;
      if (c.refuses) return false;
      if (n == c.starts_on) flags.sign_in_started->store(true);
      return true;
    };
    app.set_navigation_hooks(kSignInWindowLabel, web_view);

    std::promise<void> ended;
    auto done = ended.get_future();
    asio::co_spawn(io, leave_loading_page(app, flags, kAddress, clock), [&ended](std::exception_ptr e) {
      if (e) ended.set_exception(e);
      else ended.set_value();
    });
    // Time moves in 50 ms steps whenever the task sleeps.
    const auto start = clock.now();
    const auto real_limit = std::chrono::steady_clock::now() + 60s;
    bool happened = false;
    while (done.wait_for(0s) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), real_limit) << "the task never ended";
      if (clock.pending_timers() == 0) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      const auto at = std::chrono::duration_cast<milliseconds>(clock.now() - start).count();
      if (!happened && c.event_at >= 0 && at >= c.event_at) {
        happened = true;
        if (c.event == Event::route_finishes) {
          // What the route does when the wait ends: flags first, then the window closes.
          flags.flow_finished->store(true);
          flags.closed_by_program->store(true);
        }
        ASSERT_TRUE(app.close_window(kSignInWindowLabel));
      }
      clock.advance(50ms);
    }
    done.get();
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(clock.now() - start).count(), c.ms);
    EXPECT_EQ(navigations->load(), c.navigations);
    EXPECT_EQ(clock.pending_timers(), 0u) << "a wait outlived the task";
    EXPECT_EQ(reported(), c.reported);
  }
}

}  // namespace
}  // namespace brimlet::commands::auth
