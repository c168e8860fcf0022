// The messenger sign-in in one process on a manual clock, to see what each end of its race leaves behind: a
// refusal before the race, the user closing the waiting window, the status poll giving up, an error by deep link
// and the code by deep link. Whatever the end, the flow's pending deep-link entry, its waiting window and the
// windows' inert state are gone, and nothing waits on the clock any more.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/auth/parleva.h"
#include "commands/auth/parleva_waiting.h"
#include "platform/window_chrome.h"
#include "signin_in_process.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Outcome = std::expected<nlohmann::ordered_json, error::IpcError>;
namespace chrome = platform::window_chrome;
using commands::auth::kParlevaWaitingLabel;

class ParlevaFlow : public InProcessSignIn {
 protected:
  ParlevaFlow() {
    chrome::set_url_opener([this](std::string_view url) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      opened.emplace_back(url);
      return {};
    });
  }
  ~ParlevaFlow() override { chrome::set_url_opener(nullptr); }

  std::future<Outcome> start() {
    commands::auth::ParlevaOptions options;
    options.clock = &clock;
    return std::async(std::launch::async, [this, options] {
      return run(commands::auth::start_parleva_login(state, app, options));
    });
  }

  // Moves the clock `step` at a time whenever at least `waits` things wait on it, until `until` holds or the
  // sign-in ends. In the race two waits mean the poller sleeps (and is not in the middle of a status request).
  bool tick_until(std::future<Outcome>& done, const std::function<bool()>& until, std::size_t waits = 1,
                  std::chrono::milliseconds step = 50ms) {
    const auto real_limit = std::chrono::steady_clock::now() + 120s;
    while (!until()) {
      if (done.wait_for(0s) == std::future_status::ready || std::chrono::steady_clock::now() > real_limit) return until();
      if (clock.pending_timers() >= waits) clock.advance(step);
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  // The race is on: the 600 s limit and the poller's sleep are both armed (before it, one wait at a time).
  bool racing() const { return clock.pending_timers() >= 2; }

  // What the app's deep-link handler does with a link carrying the flow's state: it takes the entry and sends.
  void deep_link(startup_input::SignInResult result) {
    std::lock_guard lock(state->pending_sign_ins->mutex);
    auto& table = state->pending_sign_ins->by_state;
    ASSERT_EQ(table.size(), 1u);
    auto node = table.extract(table.begin());
    EXPECT_TRUE(node.mapped().send(std::move(result)));
  }

  void expect_nothing_left(const char* name) {
    {
      std::lock_guard lock(state->pending_sign_ins->mutex);
      EXPECT_TRUE(state->pending_sign_ins->by_state.empty()) << name << ": a late deep link would still find the flow";
    }
    EXPECT_FALSE(app.window(kParlevaWaitingLabel)) << name;
    EXPECT_FALSE(app.window("main")->inert) << name;
    EXPECT_TRUE(rt::testing::eventually([&] { return clock.pending_timers() == 0; })) << name << ": a wait outlived the flow";
  }

  rt::ManualClock clock;
  std::mutex mutex;
  std::vector<std::string> opened;
};

TEST_F(ParlevaFlow, EveryEndOfTheRaceLeavesNothingBehind) {
  enum class End { none, close_window, wait_out, link_error, link_code };
  struct Case {
    const char* name;
    End end;
    const char* detail;  // null: signed in
  } cases[] = {
      {"authorize answers without Location", End::none, "authorize 302 Location 누락"},
      {"the user closes the waiting window", End::close_window, "webview_closed"},
      {"the status never completes", End::wait_out, "timeout(mfa_entered=false)"},
      {"the deep link carries an error", End::link_error, "authorize error: access_denied"},
      {"the deep link carries the code", End::link_code, nullptr},
  };
  for (const auto& c : cases) {
    fake().reset();
    fake().set_appconfig("parleva-user@corp.test", Json::array({{{"appconfig_id", 3}, {"AppServiceHosts", "127.0.0.1"},
                                                                 {"AppServicePort", 1}}}));
    if (c.end == End::none) fake().script("/suite/oauth/authorize", {FakeAnswer{.status = 302}});
    auto done = start();
    if (c.end != End::none) {
      ASSERT_TRUE(tick_until(done, [&] { return racing(); })) << c.name;
      EXPECT_TRUE(app.window(kParlevaWaitingLabel)) << c.name;
      EXPECT_TRUE(app.window("main")->inert) << c.name;
    }
    switch (c.end) {
      case End::none: break;
      case End::close_window: EXPECT_TRUE(app.close_window(kParlevaWaitingLabel)); break;
      case End::wait_out: break;
      case End::link_error: deep_link(std::unexpected(std::string("authorize error: access_denied"))); break;
      case End::link_code: {
        const Json flows = fake().control("GET", "/__fake/suite")["flows"];
        ASSERT_EQ(flows.size(), 1u);
        deep_link(flows[0]["code"].get<std::string>());
        break;
      }
    }
    tick_until(done, [] { return false; }, 2, c.end == End::wait_out ? 1000ms : 50ms);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << c.name;
    auto result = done.get();
    if (c.detail) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, "error.auth.oauth_callback_failed") << c.name;
      EXPECT_EQ(result.error().detail, c.detail) << c.name;
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), "0") << c.name;
      EXPECT_TRUE(fake().journal_for("/suite/oauth/token").empty()) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message << " " << result.error().detail.value_or("");
      EXPECT_EQ(scalar("SELECT scope FROM oauth_tokens WHERE account_id = '" + (*result)["account_id"].get<std::string>() + "'"),
                "web");
    }
    expect_nothing_left(c.name);
  }
}

}  // namespace
}  // namespace brimlet::testing
