// The messenger sign-in's pure pieces (launch parameters, URL checks, PKCE, the authorize URL, the status step)
// as tables, and its waits on a manual clock: the poller's exits and the waiting window's life.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "commands/auth/parleva_flow.h"
#include "commands/auth/parleva_status.h"
#include "commands/auth/parleva_waiting.h"
#include "commands/auth/signin_window.h"
#include "platform/http/headers.h"
#include "platform/window_chrome.h"

namespace brimlet::commands::auth {
namespace {

using namespace std::chrono_literals;

TEST(ParlevaLaunchUrl, ParametersComeFromTheFirstPairOfEachName) {
  struct Case {
    const char* url;
    const char* launch_id;  // null: refused
    const char* deeplink;   // null: absent
  } cases[] = {
      {"https://w.example/wait?deeplink=quorvane%3A%2F%2Fgo&launch_id=abc", "abc", "quorvane://go"},
      {"https://w.example/wait?launch_id=first&launch_id=second", "first", nullptr},
      {"https://w.example/wait?launch_id=", "", nullptr},
      {"https://w.example/wait?launch_id=a+b%20c", "a b c", nullptr},
      {"https://w.example/wait?launchid=x", nullptr, nullptr},
      {"/relative?launch_id=x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = extract_rura_dode_params(c.url);
    if (!c.launch_id) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message, "error.auth.oauth_callback_failed");
      EXPECT_EQ(got.error().detail, "launch_id 추출 실패");
      continue;
    }
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->launch_id, c.launch_id) << c.url;
    EXPECT_EQ(got->deeplink, c.deeplink ? std::optional<std::string>(c.deeplink) : std::nullopt) << c.url;
  }
}

TEST(ParlevaLaunchUrl, ShortIdNeverCutsACharacter) {
  EXPECT_EQ(short_launch_id("abcde"), "abcde");
  EXPECT_EQ(short_launch_id("0123456789"), "01234567");
  EXPECT_EQ(short_launch_id("가나다라마바사아자"), "가나다라마바사아");
}

TEST(ParlevaLaunchUrl, OpenableUrlNeedsTheSchemeAndAHost) {
  EXPECT_TRUE(ensure_openable_url("https://w.example/p", "https"));
  EXPECT_TRUE(ensure_openable_url("quorvane://pass-zero?x=1", "quorvane"));
  EXPECT_EQ(ensure_openable_url("http://w.example/p", "https").error(), "스킴 불일치 (기대=https, 실제=http)");
  EXPECT_EQ(ensure_openable_url("HTTPS://w.example", "https").has_value(), true);
  EXPECT_TRUE(ensure_openable_url("https://", "https").error().starts_with("URL 파싱 실패: "));
  EXPECT_TRUE(ensure_openable_url("not a url", "https").error().starts_with("URL 파싱 실패: "));
}

TEST(ParlevaPkce, ChallengeIsUnpaddedBase64UrlOfSha256) {
  // Computed apart: base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()) without its "=".
  EXPECT_EQ(code_challenge_of("dBjftJeZ4CVP-mJ0kHrvmBlwRnT0aT9fm1l9-6tEZBw"), "SQoFXntFS3GhnB_Hp3DrbiCs6sYZEUtjW7ByzIe5gYY");
  const auto verifier = make_code_verifier();
  EXPECT_EQ(verifier.size(), 36u + 8u);
  EXPECT_TRUE(verifier.ends_with("-Brimlet"));
  EXPECT_NE(make_code_verifier(), verifier);
}

TEST(ParlevaPkce, AuthorizeUrlIsVerbatimWithoutALanguageAndFormEncodedWithOne) {
  EXPECT_EQ(authorize_url("https://s.example", "cid", "st", "ch", ""),
            "https://s.example/oauth/authorize?client_id=cid&redirect_uri=brimlet://auth&response_type=code&state=st"
            "&code_challenge=ch&code_challenge_method=S256&login_hint=web&scope=web");
  EXPECT_EQ(authorize_url("https://s.example", "cid", "st", "ch", "ko"),
            "https://s.example/oauth/authorize?client_id=cid&redirect_uri=brimlet%3A%2F%2Fauth&response_type=code"
            "&state=st&code_challenge=ch&code_challenge_method=S256&login_hint=web&scope=web&lo=ko");
  EXPECT_EQ(token_request_body("cid", "c o+de", "v"),
            "grant_type=authorization_code&client_id=cid&code=c+o%2Bde&redirect_uri=brimlet%3A%2F%2Fauth&code_verifier=v");
}

TEST(ParlevaPkce, LocationHeaderMustBeVisibleAscii) {
  EXPECT_TRUE(platform::http::is_visible_ascii("https://x/\tq"));
  EXPECT_FALSE(platform::http::is_visible_ascii("https://x/\x7F"));
  EXPECT_FALSE(platform::http::is_visible_ascii("https://x/\xC3\xA9"));
}

TEST(ParlevaStatus, StatusUrlEncodesTheLaunchIdAsOneQueryValue) {
  EXPECT_EQ(status_url("https://s", "a&b=c d/é"),
            "https://s/oauth/pass-zero/status?launch_id=a%26b%3Dc%20d%2F%C3%A9");
}

TEST(ParlevaStatus, StepTable) {
  using namespace status_step;
  struct Case {
    const char* body;
    const char* kind;    // code, fail, step, keep
    const char* value;   // the code, the detail or the step's status
  } cases[] = {
      {R"({"status":"completed","redirect_url":"brimlet://auth?code=C1&state=S"})", "code", "C1"},
      {R"({"status":"completed","redirect_url":"brimlet://auth?code=a&code=C2&state=S"})", "code", "C2"},
      {R"({"status":"completed","redirect_url":"brimlet://auth?code=C&state=OTHER"})", "fail", "state 불일치"},
      {R"({"status":"completed","redirect_url":"brimlet://auth?code=C"})", "fail", "state 불일치"},
      {R"({"status":"completed","redirect_url":"brimlet://auth?state=S"})", "fail", "code 누락"},
      {R"({"status":"completed","redirect_url":"brimlet://auth?error=access_denied&state=S&code=C"})", "fail",
       "authorize error: access_denied"},
      {R"({"status":"completed"})", "fail", "completed 인데 redirect_url 누락"},
      {R"({"status":"completed","redirect_url":"no url"})", "fail", "redirect_url 파싱 실패: relative URL without a base"},
      {R"({"status":"failed"})", "fail", "failed"},
      {R"({"status":"expired"})", "fail", "expired"},
      {R"({"status":"timeout"})", "fail", "expired"},
      {R"({"status":"cancelled"})", "fail", "cancelled"},
      {R"({"status":"mfa_required","mfa_start_url":"https://m"})", "step", "mfa_required"},
      {R"({"status":"password_change_required"})", "step", "password_change_required"},
      {R"({"status":"pending"})", "keep", ""},
  };
  for (const auto& c : cases) {
    auto read = read_status_resp(c.body);
    ASSERT_TRUE(read) << c.body;
    auto step = decide_status(*read, "S");
    const std::string kind = c.kind;
    if (kind == "code") {
      ASSERT_TRUE(std::holds_alternative<GotCode>(step)) << c.body;
      EXPECT_EQ(std::get<GotCode>(step).code, c.value);
    } else if (kind == "fail") {
      ASSERT_TRUE(std::holds_alternative<Failed>(step)) << c.body;
      EXPECT_EQ(std::get<Failed>(step).detail, c.value);
    } else if (kind == "step") {
      ASSERT_TRUE(std::holds_alternative<StepRequired>(step)) << c.body;
      EXPECT_EQ(std::get<StepRequired>(step).status, c.value);
    } else {
      EXPECT_TRUE(std::holds_alternative<KeepPolling>(step)) << c.body;
    }
  }
}

TEST(ParlevaStatus, UnreadableAnswersNameThePlaceNeverTheText) {
  for (const char* body : {"{\"status\": secret-token", "[\"secret-token\"]", "{\"redirect_url\":\"secret-token\"}",
                           "{\"status\":1}", "{\"status\":\"completed\",\"redirect_url\":[\"secret-token\"]}"}) {
    auto read = read_status_resp(body);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().find("secret-token"), std::string::npos) << read.error();
  }
}

// One io_context on its own thread, the clock advanced by the test.
class ParlevaWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)app.create_window("main");
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    guard.reset();
    runner.join();
    EXPECT_EQ(clock.pending_timers(), 0u);
  }

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    asio::co_spawn(io, std::move(task), [done](std::exception_ptr e, T value) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(value));
    });
    return future;
  }

  // Status answers handed out in order; the last one repeats.
  StatusFetch scripted(std::vector<std::string> bodies) {
    auto queue = std::make_shared<std::deque<std::string>>(bodies.begin(), bodies.end());
    auto mutex = std::make_shared<std::mutex>();
    return [queue, mutex]() -> asio::awaitable<std::expected<std::string, std::string>> {
      std::lock_guard lock(*mutex);
      std::string body = queue->front();
      if (queue->size() > 1) queue->pop_front();
      if (body == "!transport") co_return std::unexpected(std::string("connection refused"));
      co_return body;
    };
  }

  platform::AppHandle app = platform::AppHandle::create();
  rt::ManualClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread runner;
  RuraDodeWaiting waiting{"launch-123456789", "en-US", "https://w.example/wait?launch_id=launch-123456789",
                          std::nullopt};
};

TEST_F(ParlevaWaits, PollerSkipsTransientFailuresAndTakesTheCode) {
  auto done = spawn(poll_rura_dode_status(app, waiting, "S",
                                          scripted({"!transport", "garbage", R"({"status":"pending"})",
                                                    R"({"status":"completed","redirect_url":"brimlet://auth?code=K&state=S"})"}),
                                          clock));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(3s);
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto code = done.get();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "K");
}

TEST_F(ParlevaWaits, PollerEndsWhenTheUserClosesTheWindow) {
  auto done = spawn(poll_rura_dode_status(app, waiting, "S", scripted({R"({"status":"pending"})"}), clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  waiting.closed_by_user->store(true);
  clock.advance(3s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto code = done.get();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, "error.auth.oauth_callback_failed");
  EXPECT_EQ(code.error().detail, "webview_closed");
}

TEST_F(ParlevaWaits, PollerGivesUpAfter300sAnd600sOnceAStepWasReported) {
  struct Case {
    std::vector<std::string> bodies;
    int limit;
    const char* detail;
  } cases[] = {
      {{R"({"status":"pending"})"}, 300, "timeout(mfa_entered=false)"},
      {{R"({"status":"pending"})", R"({"status":"mfa_required"})", R"({"status":"pending"})"}, 600,
       "timeout(mfa_entered=true)"},
  };
  for (auto& c : cases) {
    (void)app.create_window(kParlevaWaitingLabel);  // the step finds its window and leaves it
    auto done = spawn(poll_rura_dode_status(app, waiting, "S", scripted(c.bodies), clock));
    for (int waited = 0; waited < c.limit; waited += 3) {
      ASSERT_TRUE(clock.wait_for_timers(1)) << waited;
      clock.advance(3s);
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.limit;
    auto code = done.get();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().detail, c.detail);
    (void)app.close_window(kParlevaWaitingLabel);
  }
}

TEST_F(ParlevaWaits, WaitingWindowPaintsThenShowsTheLaunchPageAndKeepsOwnLinksOut) {
  std::vector<std::string> opened;
  std::mutex opened_mutex;
  platform::window_chrome::set_url_opener([&](std::string_view url) -> std::expected<void, std::string> {
    std::lock_guard lock(opened_mutex);
    opened.emplace_back(url);
    return {};
  });
  (void)app.set_inert("main", true);
  auto shown = spawn(open_rura_dode_waiting_window(app, waiting, clock));
  ASSERT_EQ(shown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shown.get());
  auto window = app.window(kParlevaWaitingLabel);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url, waiting.launch_url);
  EXPECT_EQ(window->title, "Brimlet Sign in");
  EXPECT_EQ(window->parent, "main");
  EXPECT_EQ(window->width, 532);
  EXPECT_TRUE(waiting.loading_painted->load());

  EXPECT_FALSE(app.navigate(kParlevaWaitingLabel, "brimlet://auth?code=x"));
  EXPECT_FALSE(waiting.deeplink_opened->load());
  EXPECT_FALSE(app.navigate(kParlevaWaitingLabel, "quorvane://approve?launch_id=1"));
  EXPECT_TRUE(waiting.deeplink_opened->load());
  EXPECT_EQ(app.window(kParlevaWaitingLabel)->url, waiting.launch_url);
  {
    std::lock_guard lock(opened_mutex);
    EXPECT_EQ(opened, std::vector<std::string>{"quorvane://approve?launch_id=1"});
  }

  // The user closes it: the flag is set and the parents take input again.
  ASSERT_TRUE(app.close_window(kParlevaWaitingLabel));
  EXPECT_TRUE(waiting.closed_by_user->load());
  EXPECT_FALSE(app.window("main")->inert);
  platform::window_chrome::set_url_opener(nullptr);
}

TEST_F(ParlevaWaits, AWindowThatWillNotCloseLeavesTheNewAttemptWithoutOne) {
  RuraDodeWaiting older{"old", "", "https://w.example/wait?launch_id=old", std::nullopt};
  auto first = spawn(open_rura_dode_waiting_window(app, older, clock));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(first.get());
  app.hold_close(kParlevaWaitingLabel, true);
  auto second = spawn(open_rura_dode_waiting_window(app, waiting, clock));
  for (int waited = 0; waited < 2000; waited += 50) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(50ms);
  }
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_EQ(app.window(kParlevaWaitingLabel)->url, older.launch_url);
  // The older attempt heard the close request and will stop polling.
  EXPECT_TRUE(older.closed_by_user->load());
  app.hold_close(kParlevaWaitingLabel, false);
  ASSERT_TRUE(app.close_window(kParlevaWaitingLabel));
}

TEST_F(ParlevaWaits, AMissingWindowIsReopenedOncePerStep) {
  std::atomic<bool> once{false};
  // Named: the coroutine reads the lambda's captures for as long as it runs.
  auto reopen = [&](bool has_step_url) -> asio::awaitable<bool> {
    co_await ensure_rura_dode_waiting_window(app, waiting, once, "mfa_required", has_step_url, clock);
    co_return app.window(kParlevaWaitingLabel).has_value();
  };
  auto reopened = spawn(reopen(false));
  ASSERT_EQ(reopened.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reopened.get());
  ASSERT_TRUE(app.close_window(kParlevaWaitingLabel));
  auto again = spawn(reopen(true));
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(again.get());
}

}  // namespace
}  // namespace brimlet::commands::auth

namespace brimlet::commands::auth {
namespace {

TEST(SignInWindowNavigation, MarkerGoesToTheBrowserOnlyWithTheFlowsSecretAndHttpLinks) {
  std::vector<std::string> opened;
  platform::window_chrome::set_url_opener([&](std::string_view url) -> std::expected<void, std::string> {
    opened.emplace_back(url);
    return {};
  });
  SignInFlags flags;
  const std::string secret = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string url;
    bool loads;
    const char* opens;  // null: nothing opened
  } cases[] = {
      {"http://127.0.0.1:4000/" + secret + "/oauth-external?url=https%3A%2F%2Fhelp.example%2Fa", false, "https://help.example/a"},
      {"http://localhost:4000/" + secret + "/oauth-external?url=javascript%3Aalert(1)", false, nullptr},
      {"http://127.0.0.1:4000/" + secret + "/oauth-external", false, nullptr},
      {"http://127.0.0.1:4000/wrong/oauth-external?url=https%3A%2F%2Fx", true, nullptr},
      {"https://idp.example/login", true, nullptr},
  };
  for (const auto& c : cases) {
    opened.clear();
    EXPECT_EQ(sign_in_navigation(c.url, 4000, secret, flags), c.loads) << c.url;
    EXPECT_EQ(opened, c.opens ? std::vector<std::string>{c.opens} : std::vector<std::string>{}) << c.url;
  }
  EXPECT_TRUE(sign_in_navigation("https://api.example/v1/Auth/Authorized/ok", 4000, secret, flags));
  EXPECT_TRUE(flags.completion_reached->load());
  platform::window_chrome::set_url_opener(nullptr);
}

}  // namespace
}  // namespace brimlet::commands::auth
