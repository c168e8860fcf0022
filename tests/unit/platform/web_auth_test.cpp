// The web-authentication session's one-at-a-time rule and its single delivery, with a scripted driver: a newer
// start cancels the older sign-in, a cancel by number delivers nothing, a failed start is not left running, and
// the headless form without a driver fails honestly.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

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

  bool start_ok = true;
  std::vector<std::uint64_t> started, cancelled;
  Deliver running;
};

TEST_F(WebAuth, ANewerSessionCancelsTheOlderSignIn) {
  Recorded first, second;
  const auto a = run_web_auth_session("https://idp/1", "derarevu-dorodi", first.sink());
  const auto b = run_web_auth_session("https://idp/2", "derarevu-dorodi", second.sink());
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
  const auto id = run_web_auth_session("https://idp/1", "derarevu-dorodi", waiting.sink());
  cancel_if_active(id + 100);  // another number: nothing happens
  EXPECT_EQ(active_sessions(), 1u);
  cancel_if_active(id);
  running(std::string("derarevu-dorodi://late"));
  EXPECT_TRUE(waiting.results.empty());
  EXPECT_EQ(active_sessions(), 0u);

  start_ok = false;
  Recorded failed;
  (void)run_web_auth_session("https://idp/2", "derarevu-dorodi", failed.sink());
  ASSERT_EQ(failed.results.size(), 1u);
  EXPECT_EQ(failed.results[0].error().detail, "start_failed");
  EXPECT_EQ(active_sessions(), 0u);

  set_session_driver({});
  Recorded headless;
  (void)run_web_auth_session("https://idp/3", "derarevu-dorodi", headless.sink());
  ASSERT_EQ(headless.results.size(), 1u);
  EXPECT_EQ(headless.results[0].error().message, "error.auth.oauth_callback_failed");
  EXPECT_EQ(headless.results[0].error().detail, "start_failed");
}

}  // namespace
}  // namespace brimlet::platform::web_auth
