// The web-authentication session's one-at-a-time rule and its single delivery, with a scripted driver: a newer
// start cancels the older sign-in, a cancel by number delivers nothing, a failed start is not left running, the
// headless form without a driver fails honestly, and nothing starts off the main thread.
#include <gtest/gtest.h>

#include <optional>
#include <type_traits>
#include <vector>

#include "platform/app_handle.h"
#include "platform/web_auth.h"

namespace brimlet::platform::web_auth {
namespace {

struct Recorded {
  std::vector<SessionResult> results;
  Deliver sink() {
    return [this](SessionResult r) { results.push_back(std::move(r)); };
  }
};

class WebAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    set_session_driver({[this](std::string_view, std::string_view, std::uint64_t id, Deliver d) {
                          started.push_back(id);
                          running = std::move(d);
                          return start_ok;
                        },
                        [this](std::uint64_t id) { cancelled.push_back(id); }});
  }
  void TearDown() override { set_session_driver({}); }

  // Runs `work` as main-thread work (a handle without a main loop runs it on the caller).
  template <typename F>
  auto on_main(F work) {
    std::invoke_result_t<F> out{};
    EXPECT_TRUE(app.run_on_main_thread([&] { out = work(); }));
    return out;
  }
  std::uint64_t start(const char* url, Deliver deliver) {
    return on_main([&] { return run_web_auth_session(url, "derarevu-dorodi", "main", std::move(deliver)); });
  }
  void cancel(std::uint64_t id) {
    on_main([&] {
      cancel_if_active(id);
      return 0;
    });
  }

  AppHandle app = AppHandle::create();

  bool start_ok = true;
  std::vector<std::uint64_t> started, cancelled;
  Deliver running;
};

TEST_F(WebAuth, ANewerSessionCancelsTheOlderSignIn) {
  Recorded first, second;
  const auto a = start("https://idp/1", first.sink());
  const auto b = start("https://idp/2", second.sink());
  EXPECT_EQ(b, a + 1);
  ASSERT_EQ(first.results.size(), 1u);
  EXPECT_EQ(first.results[0].error().message, "error.auth.oauth_cancelled");
  EXPECT_EQ(cancelled, std::vector<std::uint64_t>{a});
  running(std::string("derarevu-dorodi://cb?accessToken=T"));
  running(std::string("derarevu-dorodi://cb?accessToken=again"));  // a second ending reaches nobody
  ASSERT_EQ(second.results.size(), 1u);
  EXPECT_EQ(*second.results[0], "derarevu-dorodi://cb?accessToken=T");
  EXPECT_EQ(active_sessions(), 0u);
}

TEST_F(WebAuth, CancelByNumberDeliversNothingAndAFailedStartIsNotLeftRunning) {
  Recorded waiting;
  const auto id = start("https://idp/1", waiting.sink());
  cancel(id + 100);  // another number: nothing happens
  EXPECT_EQ(active_sessions(), 1u);
  cancel(id);
  running(std::string("derarevu-dorodi://late"));
  EXPECT_TRUE(waiting.results.empty());
  EXPECT_EQ(active_sessions(), 0u);

  start_ok = false;
  Recorded failed;
  (void)start("https://idp/2", failed.sink());
  ASSERT_EQ(failed.results.size(), 1u);
  EXPECT_EQ(failed.results[0].error().detail, "start_failed");
  EXPECT_EQ(active_sessions(), 0u);

  set_session_driver({});
  Recorded headless;
  (void)start("https://idp/3", headless.sink());
  ASSERT_EQ(headless.results.size(), 1u);
  EXPECT_EQ(headless.results[0].error().message, "error.auth.oauth_callback_failed");
  EXPECT_EQ(headless.results[0].error().detail, "start_failed");
}

TEST_F(WebAuth, NothingStartsOffTheMainThread) {
  Recorded off;
  EXPECT_EQ(run_web_auth_session("https://idp/1", "derarevu-dorodi", "main", off.sink()), 0u);
  ASSERT_EQ(off.results.size(), 1u);
  EXPECT_EQ(off.results[0].error().message, "error.auth.oauth_callback_failed");
  EXPECT_EQ(off.results[0].error().detail, "not_main_thread");
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(active_sessions(), 0u);
  // A running session is not replaced by a start from the wrong thread.
  Recorded first;
  (void)start("https://idp/2", first.sink());
  (void)run_web_auth_session("https://idp/3", "derarevu-dorodi", "main", off.sink());
  EXPECT_TRUE(first.results.empty());
  EXPECT_EQ(active_sessions(), 1u);
  running(std::string("derarevu-dorodi://cb?accessToken=T"));
  ASSERT_EQ(first.results.size(), 1u);
  EXPECT_EQ(active_sessions(), 0u);
}

}  // namespace
}  // namespace brimlet::platform::web_auth
